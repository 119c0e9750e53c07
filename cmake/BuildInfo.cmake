# Values fixed when the executable is built.
set(BRISOL_DEFAULT_ENV "dev" CACHE STRING "Environment used when --env is not given (prod, dev, local)")
set(BRISOL_UPDATE_CHANNEL "stable" CACHE STRING "Update channel")
set(BRISOL_MIXPANEL_TOKEN_PROD "5c3f1b8e2a9d4f60b7e1c2d3a4f5e6b7" CACHE STRING "Analytics project token, production")
set(BRISOL_MIXPANEL_TOKEN_DEV "9a8b7c6d5e4f30211203f4e5d6c7b8a9" CACHE STRING "Analytics project token, development")

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(BRISOL_BUILD_MODE "debug")
else()
  set(BRISOL_BUILD_MODE "release")
endif()

execute_process(COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE BRISOL_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT BRISOL_COMMIT)
  set(BRISOL_COMMIT "unknown")
endif()
string(TIMESTAMP BRISOL_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info_values.h.in
  ${PROJECT_BINARY_DIR}/generated/buildinfo/build_info_values.h @ONLY)

# brisol_api_client(NAME <target> DOCUMENT <document> NAMESPACE <ns> INCLUDE_PREFIX <path> [DEPS <targets...>])
#
# Generates a typed API client from an OpenAPI 3.0 document with
# tools/apigen/apigen.py into the build tree (never the source tree) and
# builds it as a package library. The generator runs again whenever the
# document or the generator changes; configuration runs again too, so that a
# new tag's source file joins the build.
function(brisol_api_client)
  cmake_parse_arguments(A "" "NAME;DOCUMENT;NAMESPACE;INCLUDE_PREFIX" "DEPS" ${ARGN})
  set(python /usr/bin/python3)
  set(generator ${PROJECT_SOURCE_DIR}/tools/apigen/apigen.py)
  file(RELATIVE_PATH source_name ${PROJECT_SOURCE_DIR} ${A_DOCUMENT})
  set(args --document ${A_DOCUMENT} --namespace ${A_NAMESPACE} --include-prefix ${A_INCLUDE_PREFIX}
           --out-dir ${PROJECT_BINARY_DIR}/generated --source-name ${source_name})
  execute_process(
    COMMAND ${python} ${generator} ${args} --list-outputs
    OUTPUT_VARIABLE outputs
    ERROR_VARIABLE error_text
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "apigen failed for ${source_name} (it needs ${python} with python3-yaml):\n${error_text}")
  endif()
  string(STRIP "${outputs}" outputs)
  string(REPLACE "\n" ";" outputs "${outputs}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${A_DOCUMENT} ${generator})
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${python} ${generator} ${args}
    DEPENDS ${A_DOCUMENT} ${generator}
    COMMENT "Generating the ${A_NAMESPACE} client from ${source_name}"
    VERBATIM)
  brisol_package(NAME ${A_NAME} DEPS ${A_DEPS} SOURCES ${outputs})
  # The generated sources alone, for tools that read the sources without
  # building them (scripts/lint): a target of its own has no dependencies, so
  # Ninja runs the generator without first compiling the library's.
  add_custom_target(${A_NAME}_sources DEPENDS ${outputs})
  if(NOT TARGET brisol_generated_sources)
    add_custom_target(brisol_generated_sources)
  endif()
  add_dependencies(brisol_generated_sources ${A_NAME}_sources)
endfunction()

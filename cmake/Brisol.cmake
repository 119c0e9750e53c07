# Helpers shared by every package, tool, test and benchmark folder.

# Warnings stop the build only where they are wanted (every preset, CI): a
# plain build by a packager or with a newer compiler is not stopped by a
# warning it newly reports.
option(BRISOL_WERROR "Treat warnings as errors" OFF)

set(BRISOL_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wno-missing-field-initializers)
if(BRISOL_WERROR)
  list(APPEND BRISOL_WARNINGS -Werror)
endif()
# libstdc++ 12's std::stable_sort calls its own deprecated get_temporary_buffer,
# which clang reports inside the system header; g++ still reports our own uses.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND BRISOL_WARNINGS -Wno-deprecated-declarations)
endif()
# The fuzz build (clang) hunts crashes; warnings are enforced by the g++ builds.
if(BRISOL_BUILD_FUZZERS)
  list(APPEND BRISOL_WARNINGS -Wno-error)
endif()

# Adds every folder below DIR that holds a CMakeLists.txt, depth first, in
# name order. A folder's own CMakeLists.txt never adds its children.
# The build configures itself again when a folder gains or loses a
# CMakeLists.txt, not when any other file comes or goes: running a Python
# tool (its __pycache__), installing node modules or adding a script must
# not relink every program.
function(brisol_add_subdirectories dir)
  # Two levels: a new folder of packages holds no CMakeLists.txt of its own.
  file(GLOB lists CONFIGURE_DEPENDS "${dir}/*/CMakeLists.txt" "${dir}/*/*/CMakeLists.txt")
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(name ${child} NAME)
    if(name MATCHES "^(\\.|__pycache__$|node_modules$)")
      continue()
    endif()
    if(IS_DIRECTORY ${child})
      if(EXISTS ${child}/CMakeLists.txt)
        add_subdirectory(${child})
      endif()
      brisol_add_subdirectories(${child})
    endif()
  endforeach()
endfunction()

# BRISOL_UNITY: the test executables and hubdev compile their files eight at
# a time (CMake's unity build), which parses the shared headers and
# instantiates the shared templates once per eight files. (Not the daemon's
# libraries: nearly every file there has a file-local kTag of its own.) CI's sanitizer builds use it; the
# developers' builds leave it off, so that a file missing an include fails
# there and a change recompiles one file.
option(BRISOL_UNITY "Compile the test executables' and hubdev's files in batches" OFF)

# Makes TARGET a unity build where BRISOL_UNITY is on, but for the files
# named (those whose file-local names, in an anonymous namespace or a header
# of such helpers, clash with another file's).
function(brisol_unity target)
  if(BRISOL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    foreach(file IN LISTS ARGN)
      set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
  endif()
endfunction()

# brisol_package(NAME <target> [DEPS <targets...>] [SOURCES <extra...>])
# A static library of every .cpp in the current folder (not its children).
function(brisol_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${P_NAME} STATIC ${sources} ${P_SOURCES})
  target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${P_NAME} PRIVATE ${BRISOL_WARNINGS})
  target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
  set_property(GLOBAL APPEND PROPERTY BRISOL_PACKAGES ${P_NAME})
endfunction()

# Seconds the long tests took in CI's ASAN+UBSan run on two cores (.ci/run
# prints the ten slowest): ctest starts the costliest first, so that a
# parallel run does not end with one long test running alone on an
# otherwise idle machine. A test not listed counts as short.
set(BRISOL_TEST_COSTS
  webrtc.integration=600 ui.chromium=500 services.integration=400 cli.integration=360 cli.unit=265
  app.integration=105 recording.integration=95 hubdev.integration=77 services.unit=63 clients.integration=60)

# Gives TEST (added in the calling folder) its cost from BRISOL_TEST_COSTS.
function(brisol_test_cost test)
  foreach(entry IN LISTS BRISOL_TEST_COSTS)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    if(name STREQUAL test)
      math(EXPR from "${eq} + 1")
      string(SUBSTRING "${entry}" ${from} -1 cost)
      set_tests_properties(${test} PROPERTIES COST ${cost})
    endif()
  endforeach()
endfunction()

# brisol_test(NAME <name> DEPS <targets...> [TIMEOUT <seconds>] [NO_UNITY <files...>])
# One GoogleTest executable per folder. Suites whose name contains
# "Integration" are registered as the integration test, the rest as the unit
# test, so `ctest -L unit` stays fast. NO_UNITY: the files compiled on their
# own in a unity build (brisol_unity).
function(brisol_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "DEPS;SOURCES;NO_UNITY" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 900)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(exe test_${T_NAME})
  add_executable(${exe} ${sources} ${T_SOURCES})
  brisol_unity(${exe} ${T_NO_UNITY})
  add_dependencies(brisol_tests ${exe})
  target_compile_options(${exe} PRIVATE ${BRISOL_WARNINGS})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${T_DEPS} brisol_testsupport GTest::gtest_main GTest::gmock)
  target_compile_definitions(${exe} PRIVATE
    BRISOL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    BRISOL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(has_unit FALSE)
  set(has_integration FALSE)
  foreach(src IN LISTS sources)
    file(STRINGS ${src} suites REGEX "^TEST(_F|_P)?\\(")
    foreach(line IN LISTS suites)
      if(line MATCHES "^TEST(_F|_P)?\\([A-Za-z0-9_]*Integration")
        set(has_integration TRUE)
      else()
        set(has_unit TRUE)
      endif()
    endforeach()
  endforeach()
  if(has_unit)
    add_test(NAME ${T_NAME}.unit COMMAND ${exe} --gtest_filter=-*Integration*)
    set_tests_properties(${T_NAME}.unit PROPERTIES LABELS unit TIMEOUT ${T_TIMEOUT})
    brisol_test_cost(${T_NAME}.unit)
  endif()
  if(has_integration)
    add_test(NAME ${T_NAME}.integration COMMAND ${exe} --gtest_filter=*Integration*)
    set_tests_properties(${T_NAME}.integration PROPERTIES LABELS integration TIMEOUT ${T_TIMEOUT})
    brisol_test_cost(${T_NAME}.integration)
  endif()
endfunction()

# brisol_benchmark(NAME <name> DEPS <targets...>)
function(brisol_benchmark)
  cmake_parse_arguments(B "" "NAME" "DEPS;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(exe bench_${B_NAME})
  add_executable(${exe} ${sources} ${B_SOURCES})
  target_compile_options(${exe} PRIVATE ${BRISOL_WARNINGS})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${exe} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()

# brisol_fuzzer(NAME <name> DEPS <targets...>)
# A libFuzzer target of every .cpp in the folder (fuzz preset, clang only).
# In the other builds the same entry point is linked with a plain driver
# that replays the target's seed corpus (tests/fixtures/fuzz/<name>) as the
# test fuzz_<name>.replay (label unit).
function(brisol_fuzzer)
  cmake_parse_arguments(F "" "NAME" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(BRISOL_BUILD_FUZZERS)
    set(exe fuzz_${F_NAME})
    add_executable(${exe} ${sources})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${exe} PRIVATE ${BRISOL_WARNINGS} -fsanitize=fuzzer,address)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer,address)
    target_link_libraries(${exe} PRIVATE ${F_DEPS})
  elseif(BRISOL_BUILD_TESTS)
    if(NOT TARGET brisol_fuzz_replay)
      # The driver, compiled once for every replay.
      add_library(brisol_fuzz_replay STATIC ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
      target_compile_options(brisol_fuzz_replay PRIVATE ${BRISOL_WARNINGS})
    endif()
    set(exe replay_${F_NAME})
    add_executable(${exe} ${sources})
    add_dependencies(brisol_tests ${exe})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${exe} PRIVATE ${BRISOL_WARNINGS})
    target_link_libraries(${exe} PRIVATE ${F_DEPS} brisol_fuzz_replay)
    set(corpus ${PROJECT_SOURCE_DIR}/tests/fixtures/fuzz/${F_NAME})
    add_test(NAME fuzz_${F_NAME}.replay COMMAND ${exe} ${corpus})
    set_tests_properties(fuzz_${F_NAME}.replay PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()

# BRISOL_PCH: every C++ target reads the third-party and standard headers
# that most translation units include from one precompiled header (one for
# the tests, with GoogleTest) instead of parsing them again. CI's sanitizer
# builds use it with clang, whose time goes mostly to parsing; the developers'
# builds leave it off, so that a file missing an include fails there.
option(BRISOL_PCH "Precompile the widely included third-party headers" OFF)
set(BRISOL_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  <boost/asio/connect.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>)

# Gives every C++ target below DIR (call it at the end of the top-level
# file) the precompiled header of its kind.
function(brisol_precompile_headers dir)
  if(NOT BRISOL_PCH)
    return()
  endif()
  if(NOT TARGET brisol_pch)
    set(kinds pch)
    if(TARGET GTest::gtest)
      list(APPEND kinds pch_test)
    endif()
    foreach(kind IN LISTS kinds)
      add_library(brisol_${kind} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
      target_compile_options(brisol_${kind} PRIVATE ${BRISOL_WARNINGS} -pthread)
      target_link_libraries(brisol_${kind} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    endforeach()
    target_precompile_headers(brisol_pch PRIVATE ${BRISOL_PCH_HEADERS})
    if(TARGET brisol_pch_test)
      target_link_libraries(brisol_pch_test PRIVATE GTest::gtest GTest::gmock)
      target_precompile_headers(brisol_pch_test PRIVATE ${BRISOL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    endif()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR target MATCHES "^brisol_pch")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc)$")
    if(NOT sources)
      continue()
    endif()
    # A precompiled header holds the thread switch it was made with; the
    # few targets that link no thread library get it too.
    target_compile_options(${target} PRIVATE -pthread)
    if(target MATCHES "^test_")
      target_precompile_headers(${target} REUSE_FROM brisol_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM brisol_pch)
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    brisol_precompile_headers(${child})
  endforeach()
endfunction()

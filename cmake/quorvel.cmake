include(GoogleTest)

# quorvel_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l] [ENV K=V] [PROCESSORS n] [TIMEOUT s]
#              [SINGLE])
# One executable per area; each gtest case becomes a CTest test discovered when ctest runs.
# SINGLE: the executable is one CTest test of the same name (for tests that others depend on).
# PROCESSORS: how many of ctest's -j slots one case takes (a case that runs a whole desktop and app).
# TIMEOUT: seconds a case may take, instead of the preset's limit.
# A test labelled tsan is a concurrency test that CI runs under ThreadSanitizer (the tsan preset); a build with
# QUORVEL_TSAN_LABELLED_TESTS off (the ci preset) leaves it out, so CI compiles it once, in the build that runs it.
option(QUORVEL_TSAN_LABELLED_TESTS "Build the tests labelled tsan" ON)
# The test build of CI (the ci preset) compiles the test programs with these options (-O1: the code under test is
# in the libraries, built as the program is) and with one precompiled header of the test framework and the standard
# library that every test program shares, made once.
set(QUORVEL_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options of the test programs (after the build type's)")
option(QUORVEL_TEST_PCH "Compile the test programs with one shared precompiled header" OFF)
# The sanitizer build runs each test program in this many processes of its share of the cases (0: a process per case).
set(QUORVEL_TEST_SHARDS 0 CACHE STRING "Processes per test program (0: one per test case)")
if(QUORVEL_TEST_PCH)
  add_executable(quorvel_test_pch ${CMAKE_CURRENT_LIST_DIR}/../tests/support/pch_main.cpp)
  target_link_libraries(quorvel_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(quorvel_test_pch PRIVATE ${QUORVEL_TEST_COMPILE_OPTIONS})
  # Only headers that need no definitions of their own: a test whose options differ compiles them as text.
  target_precompile_headers(quorvel_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <random> <span> <string> <string_view> <thread> <utility> <vector>)
endif()
function(quorvel_test name)
  cmake_parse_arguments(T "SINGLE" "PROCESSORS;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT QUORVEL_TSAN_LABELLED_TESTS AND "tsan" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${QUORVEL_TEST_COMPILE_OPTIONS})
  if(QUORVEL_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM quorvel_test_pch)
  endif()
  # The shared test helpers (test_scratch.h and the like).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    QUORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUORVEL_TEST_TMP="${CMAKE_BINARY_DIR}/test-tmp"
    QUORVEL_PYTHON="${QUORVEL_PYTHON}"
    QUORVEL_SILERO_DIR="${QUORVEL_SILERO_DIR}")
  # Only properties that have values: an empty LABELS would swallow the next property name.
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_PROCESSORS)
    list(APPEND props PROCESSORS ${T_PROCESSORS})
  endif()
  if(T_TIMEOUT)
    list(APPEND props TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_ENV)
    # One variable: the hand-over to the discovered tests splits a list value.
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(QUORVEL_TEST_SHARDS GREATER 0 AND NOT T_SINGLE)
    # An instrumented program takes longer to start than most of its tests take to run: a few
    # processes, each running its share of the cases, instead of one per case.
    set(shard_props "")
    if(T_LABELS)
      list(APPEND shard_props LABELS "${T_LABELS}")
    endif()
    if(T_TIMEOUT)
      list(APPEND shard_props TIMEOUT ${T_TIMEOUT})
    endif()
    math(EXPR last "${QUORVEL_TEST_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}.shard${i} COMMAND ${name})
      set_tests_properties(${name}.shard${i} PROPERTIES ${shard_props}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${QUORVEL_TEST_SHARDS};GTEST_SHARD_INDEX=${i};${T_ENV}")
    endforeach()
    return()
  endif()
  if(T_SINGLE)
    add_test(NAME ${name} COMMAND ${name})
    if(props)
      set_tests_properties(${name} PROPERTIES ${props})
    endif()
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ${props})
endfunction()

# quorvel_embed_assets(<target> <folder> <function>): compiles every file below <folder> into
# <target> as `std::span<const quorvel::platform::shell::EmbeddedAsset> <function>()`, Brotli-compressed, and
# the scripts' hashes as `std::span<const quorvel::platform::shell::ScriptHash> <function>_script_hashes()`.
# The packer is the target quorvel_asset_pack (src/platform/shell). DEPENDS: more files whose change
# repacks the folder (a stamp of the build that writes it, when the folder is made at build time).
function(quorvel_embed_assets target folder function)
  cmake_parse_arguments(E "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${folder}/*)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${function}_assets.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND quorvel_asset_pack ${folder} ${_out} ${function}
    DEPENDS quorvel_asset_pack ${_files} ${E_DEPENDS}
    COMMENT "Packing ${folder} into ${function}()")
  target_sources(${target} PRIVATE ${_out})
  target_link_libraries(${target} PRIVATE quorvel_shell_api)
endfunction()

include(GoogleTest)

# quorvel_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l] [ENV K=V])
# One executable per area; each gtest case becomes a CTest test discovered when ctest runs.
function(quorvel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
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
  if(T_ENV)
    # One variable: the hand-over to the discovered tests splits a list value.
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

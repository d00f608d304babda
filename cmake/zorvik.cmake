# zorvik_module(NAME name SOURCES ... [TESTS ...] [DEPS ...] [TEST_DEPS ...]
#               [TEST_OPTIONS ...])
# Adds the static library zorvik_<name> and, when TESTS are given, the test
# binary zorvik_<name>_test registered with CTest, compiled with the extra
# TEST_OPTIONS. Sources and tests are named one by one, never globbed.
function(zorvik_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;TESTS;DEPS;TEST_DEPS;TEST_OPTIONS" ${ARGN})
  set(lib zorvik_${M_NAME})
  if(M_SOURCES)
    add_library(${lib} STATIC ${M_SOURCES})
    target_link_libraries(${lib} PUBLIC ${M_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE ${M_DEPS})
  endif()
  if(M_TESTS AND ZORVIK_TESTS)
    add_executable(${lib}_test ${M_TESTS})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${lib}_test PRIVATE ${M_TEST_OPTIONS})
    gtest_discover_tests(${lib}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${M_NAME})
  endif()
endfunction()

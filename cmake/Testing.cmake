if(TARVO_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# tarvo_add_tests(NAME SOURCES ... LIBS ...): one GoogleTest executable whose
# cases are registered with CTest one by one. The time limit only catches a
# case that hangs: the slowest case takes about a minute on a loaded 2-core
# machine under the sanitizers, several times what it takes on an idle one.
function(tarvo_add_tests name)
  if(NOT TARVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tarvo_warnings GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 600)
endfunction()

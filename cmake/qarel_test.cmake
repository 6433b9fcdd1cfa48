# qarel_test(name SOURCES ... LIBS ... [PROPERTIES ...]): one GoogleTest
# executable whose cases ctest lists one by one. Every test links the
# test-support library. Tests that start threads pass PROPERTIES LABELS
# threads; the target threads_tests builds just those, for the
# ThreadSanitizer run.
function(qarel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(QAREL_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qarel_test_support GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 ${T_PROPERTIES})
  list(FIND T_PROPERTIES LABELS labels_at)
  if(labels_at GREATER -1)
    math(EXPR labels_at "${labels_at} + 1")
    list(GET T_PROPERTIES ${labels_at} labels)
    if("threads" IN_LIST labels)
      if(NOT TARGET threads_tests)
        add_custom_target(threads_tests)
      endif()
      add_dependencies(threads_tests ${name})
    endif()
  endif()
endfunction()

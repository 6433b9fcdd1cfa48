# qarel_test(name SOURCES ... LIBS ... [PROPERTIES ...]): one GoogleTest
# executable whose cases ctest lists one by one. Every test links the
# test-support library. Tests that start threads pass PROPERTIES LABELS
# threads; the target threads_tests builds just those, for the
# ThreadSanitizer run.
#
# CI runs only the labelled tests under ThreadSanitizer, so the label is
# checked rather than trusted: a test that links a library marked with
# qarel_starts_threads(), or whose sources (or the headers of its own folder
# they include) start a thread themselves, must carry it.

# Every test runs in a network namespace of its own (the launcher's comment
# says why); QAREL_TEST_LAUNCHER is the command to put before a test that is
# added by hand.
set(QAREL_TEST_LAUNCHER_DIR ${CMAKE_BINARY_DIR}/tests/support/own_network)
set(QAREL_TEST_LAUNCHER ${QAREL_TEST_LAUNCHER_DIR}/in-own-network-namespace)

# pytest under /usr/bin/python3 runs the Python module's tests and the
# handshake peer's self-check. A machine with only what the demo installs
# lacks it: those tests are then registered to skip, saying why, rather than
# fail on a missing package. Checked at every configure, so installing it and
# configuring again brings them back.
execute_process(COMMAND /usr/bin/python3 -c "import pytest"
                RESULT_VARIABLE QAREL_PYTEST_MISSING OUTPUT_QUIET ERROR_QUIET)
set(QAREL_PYTEST_SKIP_REASON
    "pytest cannot be imported by /usr/bin/python3 (install python3-pytest and configure again)")
if(QAREL_PYTEST_MISSING)
  message(STATUS "Tests that run pytest will skip: ${QAREL_PYTEST_SKIP_REASON}")
endif()

# qarel_pytest_test(NAME name COMMAND...): add_test for a command that runs
# pytest under /usr/bin/python3; without pytest, a test that prints the
# reason and skips.
function(qarel_pytest_test)
  cmake_parse_arguments(T "" "NAME" "COMMAND" ${ARGN})
  if(QAREL_PYTEST_MISSING)
    add_test(NAME ${T_NAME}
             COMMAND /usr/bin/python3 -c "print('skipped: ${QAREL_PYTEST_SKIP_REASON}')\nraise SystemExit(77)")
    set_tests_properties(${T_NAME} PROPERTIES SKIP_RETURN_CODE 77)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  endif()
endfunction()

# qarel_starts_threads(target...): marks libraries whose code starts threads.
function(qarel_starts_threads)
  foreach(t IN LISTS ARGN)
    set_property(TARGET ${t} PROPERTY QAREL_STARTS_THREADS ON)
  endforeach()
endfunction()

# The first library among LIBS, or among what they link, that starts threads.
function(_qarel_thread_starter out)
  set(queue ${ARGN})
  set(seen)
  while(queue)
    list(POP_FRONT queue lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(aliased ${lib} ALIASED_TARGET)
    if(aliased)
      set(lib ${aliased})
    endif()
    get_target_property(starts ${lib} QAREL_STARTS_THREADS)
    if(starts)
      set(${out} ${lib} PARENT_SCOPE)
      return()
    endif()
    get_target_property(type ${lib} TYPE)
    get_target_property(iface ${lib} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND queue ${iface})
    endif()
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${lib} LINK_LIBRARIES)
      if(direct)
        list(APPEND queue ${direct})
      endif()
    endif()
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

# The first source (or same-folder header it includes) that starts a thread.
function(_qarel_thread_source out)
  set(pattern "std::j?thread[ ({]|std::async|pthread_create|sif_thread_create")
  foreach(src IN LISTS ARGN)
    get_filename_component(path ${src} ABSOLUTE)
    if(NOT EXISTS ${path})
      continue()
    endif()
    get_filename_component(dir ${path} DIRECTORY)
    file(STRINGS ${path} includes REGEX "^#include \"[^\"/]+\"")
    set(files ${path})
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      if(EXISTS ${dir}/${header})
        list(APPEND files ${dir}/${header})
      endif()
    endforeach()
    foreach(f IN LISTS files)
      file(STRINGS ${f} hits REGEX "${pattern}" LIMIT_COUNT 1)
      if(hits)
        set(${out} ${f} PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# qarel_test_code(target): a test executable's own sources. In Release the
# libraries are built as the benchmarks measure them; the tests' own code
# needs no -O3, and -O1 compiles it faster and meets fewer of the optimiser's
# false warnings.
function(qarel_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

function(qarel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(QAREL_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  qarel_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qarel_test_support GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${QAREL_TEST_LAUNCHER})
  # GoogleTest's header comes precompiled, once per build; a header that no
  # longer matches the flags is an error rather than a silent slow compile.
  # The interpreter's header must come before any system header, so tests
  # that embed Python compile without it.
  if(NOT T_LIBS MATCHES "Python3::|qarel_py_")
    target_precompile_headers(${name} REUSE_FROM qarel_test_pch)
    target_compile_options(${name} PRIVATE -Winvalid-pch)
  endif()
  add_dependencies(${name} in-own-network-namespace)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 ${T_PROPERTIES})
  set(labels)
  list(FIND T_PROPERTIES LABELS labels_at)
  if(labels_at GREATER -1)
    math(EXPR labels_at "${labels_at} + 1")
    list(GET T_PROPERTIES ${labels_at} labels)
  endif()
  if("threads" IN_LIST labels)
    if(NOT TARGET threads_tests)
      add_custom_target(threads_tests)
    endif()
    add_dependencies(threads_tests ${name})
    return()
  endif()
  set(reason)
  _qarel_thread_starter(starter ${T_LIBS})
  if(starter)
    set(reason "links ${starter}, which starts threads")
  else()
    _qarel_thread_source(source ${T_SOURCES})
    if(source)
      set(reason "starts threads in ${source}")
    endif()
  endif()
  if(reason)
    message(SEND_ERROR "${name} ${reason}: label it threads (PROPERTIES LABELS threads) "
                       "so that ThreadSanitizer runs it")
  endif()
endfunction()

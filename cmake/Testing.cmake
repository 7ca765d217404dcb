# pelkin_add_test(NAME SOURCES... LIBS... [LABELS...] [TIMEOUT s] [LOCK name] [SERIAL]): one
# GoogleTest executable, its cases registered with CTest one by one. Tests that start processes
# get generous time-outs of their own; cases that share a LOCK never run at the same time (tests
# that start sound servers, which stumble when several compete for the processors); SERIAL
# cases run with no other test beside them (those that measure a process's resident memory,
# which a loaded machine changes: more threads, more allocator arenas).
function(pelkin_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(lock_property "")
  if(T_LOCK)
    set(lock_property RESOURCE_LOCK ${T_LOCK})
  endif()
  if(T_SERIAL)
    list(APPEND lock_property RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ${lock_property})
endfunction()

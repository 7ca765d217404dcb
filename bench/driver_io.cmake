# The driver's real-time path (one write-mix cycle to a linked recorder process) beside a bare
# sendmsg() of the same size. The benchmark replaces malloc to count allocations, which the
# sanitizers' own allocators forbid: it is built in plain builds only.
if(TARGET pelkin_driver_linked AND TARGET pelkin_driver_peers AND NOT PELKIN_SANITIZE)
  add_executable(bench_driver_io ${CMAKE_CURRENT_LIST_DIR}/driver_io_bench.cpp)
  target_link_libraries(bench_driver_io PRIVATE pelkin_driver_linked pelkin_driver_peers
    benchmark::benchmark ${CMAKE_DL_LIBS})
endif()

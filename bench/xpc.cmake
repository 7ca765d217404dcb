# The transport's send path and throughput, each beside the bare socket doing the same work.
find_package(benchmark REQUIRED)
add_executable(bench_xpc ${CMAKE_CURRENT_LIST_DIR}/xpc_bench.cpp)
target_link_libraries(bench_xpc PRIVATE pelkin::xpc pelkin::process benchmark::benchmark Threads::Threads)

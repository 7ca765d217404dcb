# Character-set conversion throughput: the library's UTF converters beside the system's iconv.
find_package(benchmark REQUIRED)
add_executable(bench_charset ${CMAKE_CURRENT_LIST_DIR}/charset_bench.cpp)
target_link_libraries(bench_charset PRIVATE pelkin::lcore benchmark::benchmark)

# Date text forms beside strftime of the same fields, alternated within one run.
find_package(benchmark REQUIRED)
add_executable(bench_datetime ${CMAKE_CURRENT_LIST_DIR}/datetime_bench.cpp)
target_link_libraries(bench_datetime PRIVATE pelkin::ldatetime benchmark::benchmark)

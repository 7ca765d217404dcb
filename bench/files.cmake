# File operations and profile files, each beside the plain tool or library call doing the same
# work: copying a 1 GiB file against cp, loading a 100 MB text against a read loop, ReadLine
# against getline, and a cached profile read against a std::map lookup.
find_package(benchmark REQUIRED)
add_executable(bench_files ${CMAKE_CURRENT_LIST_DIR}/files_bench.cpp)
target_link_libraries(bench_files PRIVATE pelkin::lprofile benchmark::benchmark)

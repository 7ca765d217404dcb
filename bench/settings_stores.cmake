# Settings stores: one setting written to a 1,000-key XML store, beside writing the same bytes
# to a temporary file, syncing it and renaming it over the file.
find_package(benchmark REQUIRED)
add_executable(bench_settings_stores ${CMAKE_CURRENT_LIST_DIR}/settings_stores_bench.cpp)
target_link_libraries(bench_settings_stores PRIVATE pelkin::lsettings_stores benchmark::benchmark)

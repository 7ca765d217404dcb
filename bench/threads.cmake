# Threads, locks and notifications, each beside the bare system primitive doing the same work:
# an event's set-to-wake latency against a pipe with poll, the shared lock against
# std::shared_mutex, and notifications to the main thread against bare main-queue dispatch.
find_package(benchmark REQUIRED)
add_executable(bench_threads ${CMAKE_CURRENT_LIST_DIR}/threads_bench.cpp)
target_link_libraries(bench_threads PRIVATE pelkin::lnotify benchmark::benchmark Threads::Threads)

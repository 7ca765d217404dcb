# XML documents and the settings cipher beside libxml2 and nettle, which only the benchmark
# (and the tests) link.
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PELKIN_BENCH_LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(PELKIN_BENCH_NETTLE REQUIRED IMPORTED_TARGET nettle)
add_executable(bench_settings_xml_cipher ${CMAKE_CURRENT_LIST_DIR}/settings_xml_cipher_bench.cpp)
target_link_libraries(bench_settings_xml_cipher PRIVATE pelkin::lxml pelkin::lcipher benchmark::benchmark
  PkgConfig::PELKIN_BENCH_LIBXML2 PkgConfig::PELKIN_BENCH_NETTLE)

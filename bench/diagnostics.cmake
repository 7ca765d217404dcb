# The diagnostics' share of loading and initialising the driver: the bundle as built beside a
# variant linked the same way without its start objects (pelkin_start_driver), made only for
# this benchmark, each loaded in a fresh process by a small host-like loader.
if(TARGET PelkinESVirtualAudioDevice AND TARGET pelkin_start_driver)
  set(_diag_variant_dir ${CMAKE_BINARY_DIR}/bench/bundles/PelkinESVirtualAudioDevice.driver)
  configure_file(${PELKIN_DRIVER_BUNDLE_DIR}/Contents/Info.plist ${_diag_variant_dir}/Contents/Info.plist COPYONLY)

  add_library(bench_driver_without_diagnostics MODULE ${PROJECT_SOURCE_DIR}/driver/LVADPluginXPCClient.cpp)
  # As in the bundle: the link's C functions are exported by name, the version script keeps
  # the rest local.
  target_compile_options(bench_driver_without_diagnostics PRIVATE -fvisibility=default)
  target_link_libraries(bench_driver_without_diagnostics PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,pelkin_driver_core>" pelkin::lxpc)
  target_link_options(bench_driver_without_diagnostics PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/driver/exports.map -Wl,--no-undefined)
  set_target_properties(bench_driver_without_diagnostics PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME PelkinESVirtualAudioDevice
    LIBRARY_OUTPUT_DIRECTORY ${_diag_variant_dir}/Contents/MacOS
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/driver/exports.map)

  # The audio server's host carries these platform libraries before it loads any bundle.
  add_executable(bench_diagnostics_loader ${CMAKE_CURRENT_LIST_DIR}/diagnostics_loader.cpp
    ${PROJECT_SOURCE_DIR}/driver/testing/LVADSilentHost.cpp)
  target_link_options(bench_diagnostics_loader PRIVATE -Wl,--no-as-needed)
  target_link_libraries(bench_diagnostics_loader PRIVATE
    pelkin::coreaudio pelkin::corefoundation pelkin::xpc pelkin::mach ${CMAKE_DL_LIBS})

  add_executable(bench_diagnostics ${CMAKE_CURRENT_LIST_DIR}/diagnostics_bench.cpp)
  target_link_libraries(bench_diagnostics PRIVATE benchmark::benchmark)
  target_compile_definitions(bench_diagnostics PRIVATE
    PELKIN_BENCH_LOADER="$<TARGET_FILE:bench_diagnostics_loader>"
    PELKIN_BENCH_BUNDLE_WITH="${PELKIN_DRIVER_BUNDLE_DIR}"
    PELKIN_BENCH_BUNDLE_WITHOUT="${_diag_variant_dir}")
  add_dependencies(bench_diagnostics bench_diagnostics_loader PelkinESVirtualAudioDevice
    bench_driver_without_diagnostics)
endif()

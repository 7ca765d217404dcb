# The recorder's writing: CPU per audio second of 44100 Hz stereo resampled to a 48000 Hz WAV
# beside the same audio written at 44100 Hz, alternated in one run.
if(TARGET pelkin_vad_record)
  add_executable(bench_recorder ${CMAKE_CURRENT_LIST_DIR}/recorder_bench.cpp)
  target_link_libraries(bench_recorder PRIVATE pelkin_vad_record pelkin::process benchmark::benchmark)
endif()

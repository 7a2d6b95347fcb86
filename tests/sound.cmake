# Sound cues: the cue rules over a fake device, and cues played through the real device into a
# real PulseAudio server (started and stopped by the test itself).
varnok_add_gtest(sound_unit_tests
  unit/sound/sound_cues_test.cpp
  LABELS sound unit)

add_executable(sound_cue_probe integration/sound/cue_probe.cpp)
target_link_libraries(sound_cue_probe PRIVATE varnok_core)

add_executable(sound_audio_tests integration/sound/real_audio_test.cpp)
target_link_libraries(sound_audio_tests PRIVATE varnok_core Qt6::Test GTest::gtest)
target_compile_definitions(sound_audio_tests PRIVATE
  VARNOK_CUE_PROBE="$<TARGET_FILE:sound_cue_probe>"
  VARNOK_MAKE_CUES="${CMAKE_SOURCE_DIR}/scripts/make-demo-cues.sh")
add_dependencies(sound_audio_tests sound_cue_probe)
# The tests share no server, but the machine's one audio stack is easier on them one at a time.
gtest_discover_tests(sound_audio_tests DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS "sound" RUN_SERIAL TRUE TIMEOUT 120)

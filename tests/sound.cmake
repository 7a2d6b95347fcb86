# Sound cues: the cue rules over a fake device, and cues played through the real device into a
# real PulseAudio server (started and stopped by the test itself).
varnok_add_gtest(sound_unit_tests
  unit/sound/sound_cues_test.cpp
  unit/sound/wave_file_test.cpp
  unit/sound/pulse_sound_device_test.cpp
  LABELS sound unit)

add_executable(sound_cue_probe integration/sound/cue_probe.cpp)
target_link_libraries(sound_cue_probe PRIVATE varnok_core)

add_executable(sound_audio_tests integration/sound/real_audio_test.cpp)
target_link_libraries(sound_audio_tests PRIVATE varnok_core Qt6::Test GTest::gtest)
target_compile_definitions(sound_audio_tests PRIVATE
  VARNOK_CUE_PROBE="$<TARGET_FILE:sound_cue_probe>"
  VARNOK_MAKE_CUES="${CMAKE_SOURCE_DIR}/scripts/make-demo-cues.sh")
add_dependencies(sound_audio_tests sound_cue_probe)
# Each test starts its own server; they run one at a time so that no other test loads the
# machine while a recording is taken.
gtest_discover_tests(sound_audio_tests DISCOVERY_TIMEOUT 60 TEST_LIST sound_audio_tests_TESTS
  PROPERTIES RUN_SERIAL TRUE TIMEOUT 120)
# Labels are set after discovery, which keeps only a list's first item. These run under
# ThreadSanitizer too: the audio library is called from the sound device's one engine thread only.
set(sound_audio_labels ${CMAKE_CURRENT_BINARY_DIR}/sound_audio_tests_labels.cmake)
file(WRITE ${sound_audio_labels}
  "if(sound_audio_tests_TESTS)\n  set_tests_properties(\${sound_audio_tests_TESTS} PROPERTIES LABELS \"sound;integration\")\nendif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${sound_audio_labels})

# The real dashboard on Xvfb beside an audio server that is stopped, started late and restarted.
add_test(NAME sound_xvfb
  COMMAND /usr/bin/python3 -W ignore
          ${CMAKE_CURRENT_SOURCE_DIR}/integration/sound/sound_xvfb_test.py
          $<TARGET_FILE:varnok> ${PROJECT_SOURCE_DIR}/demo ${PROJECT_SOURCE_DIR}/scripts/make-demo-cues.sh)
set_tests_properties(sound_xvfb PROPERTIES LABELS "sound;integration;xvfb;no-tsan" TIMEOUT 300 RUN_SERIAL TRUE)

# Settings file: INI document, text-to-number, settings batch, load and save, drive root.

set(VARNOK_SETTINGS_GOLDEN_DIR ${CMAKE_CURRENT_SOURCE_DIR}/golden/settings)

varnok_add_gtest(settings_unit_tests
  unit/settings/ini_document_test.cpp
  unit/settings/number_text_test.cpp
  unit/settings/drive_root_test.cpp
  LABELS settings)
target_compile_definitions(settings_unit_tests PRIVATE
  VARNOK_SETTINGS_GOLDEN_DIR="${VARNOK_SETTINGS_GOLDEN_DIR}")

varnok_add_gtest(settings_integration_tests
  integration/settings/settings_batch_test.cpp
  integration/settings/load_save_test.cpp
  integration/settings/settings_faults_test.cpp
  integration/settings/settings_rights_test.cpp
  integration/settings/trip_log_test.cpp
  integration/settings/unattended_save_test.cpp
  integration/settings/dashboard_options_test.cpp
  LABELS settings)
target_compile_definitions(settings_integration_tests PRIVATE
  VARNOK_SETTINGS_GOLDEN_DIR="${VARNOK_SETTINGS_GOLDEN_DIR}")

add_executable(settings_power_cut_child integration/settings/power_cut_child.cpp)
target_link_libraries(settings_power_cut_child PRIVATE varnok_core)
varnok_add_gtest(settings_power_cut_test
  integration/settings/power_cut_test.cpp
  LABELS settings)
add_dependencies(settings_power_cut_test settings_power_cut_child)
target_compile_definitions(settings_power_cut_test PRIVATE
  VARNOK_SETTINGS_GOLDEN_DIR="${VARNOK_SETTINGS_GOLDEN_DIR}"
  VARNOK_POWER_CUT_CHILD="$<TARGET_FILE:settings_power_cut_child>")

# The fuzzer compiles the pure settings sources itself so that libFuzzer's coverage
# instrumentation reaches them (the core library is built without it).
if(VARNOK_FUZZ)
  add_executable(settings_fuzz
    fuzz/settings_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/src/settings/ini_document.cpp
    ${PROJECT_SOURCE_DIR}/src/text/number_text.cpp)
  target_include_directories(settings_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(settings_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(settings_fuzz PRIVATE -fsanitize=fuzzer)

  # New inputs go to a corpus in the build tree; the committed seeds are only read. The run's
  # log, with libFuzzer's final statistics (executions, seconds), stays in settings_fuzz.log.
  set(settings_fuzz_corpus ${CMAKE_CURRENT_BINARY_DIR}/settings_fuzz_corpus)
  file(MAKE_DIRECTORY ${settings_fuzz_corpus})
  add_test(NAME settings_fuzz
    COMMAND bash -c "set -o pipefail; \"$0\" -max_total_time=60 -timeout=10 -max_len=4096 -print_final_stats=1 -dict=\"$1\" \"$2\" \"$3\" 2>&1 | tee \"$4\""
            $<TARGET_FILE:settings_fuzz>
            ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/settings.dict
            ${settings_fuzz_corpus}
            ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/settings
            ${CMAKE_CURRENT_BINARY_DIR}/settings_fuzz.log)
  set_tests_properties(settings_fuzz PROPERTIES LABELS "fuzz;settings" TIMEOUT 300)
endif()

# Totals that survive the ignition: the real program with a simulated car that parks, saved by
# park_save and by a termination signal with term_save; without the settings nothing is saved.
# About a minute of simulated driving and parking: Release only.
add_test(NAME settings_unattended_save_xvfb
  COMMAND /usr/bin/python3 -W ignore
          ${CMAKE_CURRENT_SOURCE_DIR}/integration/settings/unattended_save_xvfb_test.py
          $<TARGET_FILE:varnok> ${PROJECT_SOURCE_DIR}/demo)
set_tests_properties(settings_unattended_save_xvfb PROPERTIES LABELS "integration;xvfb;no-tsan;no-sanitizer" TIMEOUT 300)

# The service tool varnokctl, run as the technician runs it on scratch drive roots, and the
# dashboard binary given arguments it must ignore.
# Not under TSan: it also runs the real dashboard, whose toolkit libraries are not instrumented.
add_test(NAME service_varnokctl
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/integration/service/varnokctl_test.py
          $<TARGET_FILE:varnokctl> $<TARGET_FILE:varnok> ${PROJECT_SOURCE_DIR}/demo
          Status Watch FillUp CalibrateFuel CalibrateDistance Report InitRoot DashboardArguments RecordCut CurrentTotals
          Conventions Completion SaveSocket TripLogFile OutputFiles)
set_tests_properties(service_varnokctl PROPERTIES LABELS "service;integration;no-tsan" TIMEOUT 300)

# A simulated drive recorded in real time and replayed in real time: long, so Release only. The
# suite records 20 s; VARNOK_RECORD_SECONDS=60 gives the full minute.
add_test(NAME service_record_replay
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/integration/service/varnokctl_test.py
          $<TARGET_FILE:varnokctl> $<TARGET_FILE:varnok> ${PROJECT_SOURCE_DIR}/demo RecordReplay)
set_tests_properties(service_record_replay PROPERTIES LABELS "service;integration;no-sanitizer" TIMEOUT 300)

# The real dashboard on Xvfb over drive roots the tool made under a Russian locale. Not under TSan:
# the toolkit's own libraries are not instrumented.
add_test(NAME service_xvfb
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/integration/service/service_xvfb_test.py
          $<TARGET_FILE:varnok> ${PROJECT_SOURCE_DIR}/demo $<TARGET_FILE:varnokctl>)
set_tests_properties(service_xvfb PROPERTIES LABELS "service;integration;xvfb;no-tsan" TIMEOUT 300)

# The fuel report over a fixture log: its table, date ranges, the fill-ups for fuel-log apps and
# the chart, rendered offscreen and probed. Not under TSan: the toolkit's own libraries are not
# instrumented.
varnok_add_gtest(service_report_tests
  integration/service/report_test.cpp
  WIDGET
  LABELS service no-tsan)

# The keys of VARNOK.ini the source reads and writes, against the package's template, the README's
# settings table and the dashboard's manual page. No program runs: once (Release) is enough.
add_test(NAME service_settings_keys
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/integration/service/settings_keys_test.py
          ${PROJECT_SOURCE_DIR})
set_tests_properties(service_settings_keys PROPERTIES LABELS "service;no-sanitizer" TIMEOUT 60)

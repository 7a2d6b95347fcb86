# The system test's screen reader on screens drawn with the dashboard's seven-segment face, torn
# frames included; no QEMU. No program of ours runs in it: one run (Release) is enough.
add_test(NAME system_screen_reader
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/system/screen_test.py)
set_tests_properties(system_screen_reader PROPERTIES LABELS "system;no-sanitizer" TIMEOUT 300)

# The system test's reading of the guest's kernel trace (the adapter's packets, the monitor's
# ioctls) and its replay of the monitor's injector rules, on small traces; no QEMU either.
add_test(NAME system_wire_trace
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/system/wire_trace_test.py)
set_tests_properties(system_wire_trace PROPERTIES LABELS "system;no-sanitizer" TIMEOUT 120)

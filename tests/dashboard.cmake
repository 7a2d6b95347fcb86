# Dashboard: the display refresh and the error report as pure logic, the window offscreen.
varnok_add_gtest(dashboard_unit_tests
  unit/dashboard/display_refresh_test.cpp
  unit/app/error_report_test.cpp
  LABELS dashboard unit)

# The window offscreen. Not under TSan: the toolkit's own threads (its thread pool among them) are
# not instrumented, and ThreadSanitizer reports their internal hand-overs as races.
varnok_add_gtest(dashboard_widget_tests
  widget/dashboard/form_test.cpp
  widget/dashboard/hold_keys_test.cpp
  widget/dashboard/injector_notice_relay_test.cpp
  widget/dashboard/held_tool_launcher_test.cpp
  WIDGET LABELS dashboard widget no-tsan)

# One of the real program's tests on a real X server: the script gets the program and the demo
# root (and what else is given), writes its screenshots beside the build's tests, and has five
# minutes.
function(varnok_add_xvfb_test name script labels)
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/integration/dashboard/${script}
            $<TARGET_FILE:varnok> ${PROJECT_SOURCE_DIR}/demo ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 300
    ENVIRONMENT "VARNOK_ARTIFACTS=${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# The real program on a real X server (Xvfb) with a private D-Bus session and its accessibility
# bus: screen pixels, AT-SPI texts and actions, a real touch on the exit picture, the file on disk.
# Not under TSan: the toolkit's own libraries are not instrumented.
varnok_add_xvfb_test(dashboard_xvfb dashboard_xvfb_test.py "integration;xvfb;no-tsan")

# The trip log rows the window appends at reset-all and at the exit picture.
varnok_add_gtest(dashboard_trip_log_tests
  widget/dashboard/trip_log_hooks_test.cpp
  WIDGET LABELS dashboard widget no-tsan)

# Faults a driver met on the real program: keys on hidden screens, the missing-file box at any
# pace, a termination signal during a start-up box, a failed load that must keep the totals.
# Near two minutes of real keys and a slow driver's waits: Release only.
varnok_add_xvfb_test(dashboard_faults_xvfb faults_xvfb_test.py "integration;xvfb;no-tsan;no-sanitizer")

# Every text of every screen inside the box the design gives it, with the real faces, at the
# design size and at the panels' sizes.
varnok_add_gtest(dashboard_layout_tests
  widget/dashboard/layout_test.cpp
  WIDGET LABELS dashboard widget no-tsan)

# The real program on the panels' screens (Xvfb at 800x480, 1024x600, 1280x800 and the design's
# 792x576): the window fills each, real touches find every control at its scaled place, and a
# screenshot of each screen is kept in screens/.
varnok_add_xvfb_test(dashboard_panel_xvfb panel_xvfb_test.py "integration;xvfb;no-tsan")

# Touches a driver makes on the real program: resets and the exit act on a hold, the first touch
# counts, a dead wire shows; and the program started with no display.
varnok_add_xvfb_test(dashboard_touches_xvfb touches_xvfb_test.py "integration;xvfb;no-tsan;no-sanitizer" $<TARGET_FILE:varnokctl>)

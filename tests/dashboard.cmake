# Dashboard: the display refresh and the error report as pure logic, the window offscreen.
varnok_add_gtest(dashboard_unit_tests
  unit/dashboard/display_refresh_test.cpp
  unit/app/error_report_test.cpp
  LABELS dashboard unit)

# Widget tests bring their own main: one QApplication for the program.
add_executable(dashboard_widget_tests
  widget/widget_main.cpp
  widget/dashboard/form_test.cpp)
target_link_libraries(dashboard_widget_tests PRIVATE varnok_core GTest::gtest Qt6::Test)
target_include_directories(dashboard_widget_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
gtest_discover_tests(dashboard_widget_tests DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS widget ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(dashboard_widget_tests PRIVATE
  VARNOK_SETTINGS_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/golden/settings")

# The real program on a real X server (Xvfb) with a private D-Bus session and its accessibility
# bus: screen pixels, AT-SPI texts and actions, a real touch on the exit picture, the file on disk.
# Not under TSan: the toolkit's own libraries are not instrumented.
add_test(NAME dashboard_xvfb
  COMMAND dbus-run-session -- /usr/bin/python3 -W ignore
          ${CMAKE_CURRENT_SOURCE_DIR}/integration/dashboard/dashboard_xvfb_test.py
          $<TARGET_FILE:varnok> ${PROJECT_SOURCE_DIR}/demo)
set_tests_properties(dashboard_xvfb PROPERTIES LABELS "integration;xvfb;no-tsan" TIMEOUT 300
  ENVIRONMENT "VARNOK_ARTIFACTS=${CMAKE_CURRENT_BINARY_DIR}")

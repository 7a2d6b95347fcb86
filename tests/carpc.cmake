# The car PC: the Debian package, the kiosk session script, the backlight tools and the dashboard
# under the service manager's notification protocol.

# The last words to the service manager, on a slow manager of the test's own with a clock that
# moves only as the waits use it.
varnok_add_gtest(carpc_unit_tests
  unit/platform/service_notify_test.cpp
  LABELS carpc unit)

# Built, checked by lintian and installed into a scratch root. Release only: the package carries
# the optimised program, and lintian and dpkg take a while.
add_test(NAME carpc_package
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/integration/carpc/package_test.py
          ${PROJECT_BINARY_DIR} $<TARGET_EXISTS:varnokctl>)
set_tests_properties(carpc_package PROPERTIES LABELS "carpc;integration;no-sanitizer" TIMEOUT 600)

# The session script on Xvfb with a stub dashboard. No program of ours runs in it, nor in the
# backlight tests below: one run (Release) is enough.
add_test(NAME carpc_session_xvfb
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/integration/carpc/session_xvfb_test.py
          ${PROJECT_SOURCE_DIR}/packaging/session/xsession)
set_tests_properties(carpc_session_xvfb PROPERTIES LABELS "carpc;integration;xvfb;no-sanitizer" TIMEOUT 120)

# READY and watchdog pings from the real dashboard, on Xvfb. Not under TSan: the toolkit's own
# libraries are not instrumented.
add_test(NAME carpc_watchdog_xvfb
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/integration/carpc/watchdog_xvfb_test.py
          $<TARGET_FILE:varnok> ${PROJECT_SOURCE_DIR}/demo)
set_tests_properties(carpc_watchdog_xvfb PROPERTIES LABELS "carpc;integration;xvfb;no-tsan" TIMEOUT 180)

# The dashboard's ends under its real unit in a real user service manager (started in a mount
# namespace of the test's own; skipped when not root): the X server going away, a stop while a
# box is up, OK on the missing-file box, the session script stopped. Not under TSan: the toolkit
# is not instrumented.
add_test(NAME carpc_shutdown_xvfb
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/integration/carpc/shutdown_xvfb_test.py
          $<TARGET_FILE:varnok> ${PROJECT_SOURCE_DIR}/demo ${PROJECT_SOURCE_DIR}/packaging/systemd/varnok.service
          ${PROJECT_SOURCE_DIR}/packaging/session/xsession)
# The real user service managers of this test and the units test answer on the same user's
# paths: run side by side, one test's systemctl reached the other's manager and stopped its unit.
set_tests_properties(carpc_shutdown_xvfb PROPERTIES LABELS "carpc;integration;xvfb;no-tsan" TIMEOUT 300
  SKIP_RETURN_CODE 77 RESOURCE_LOCK user-service-manager)

# The units as systemd reads them: their hardening, and how long a stop that hangs holds a
# power-off, on a real user service manager (in a mount namespace of the test's own; skipped when
# not root); and the postinst's group made under DPKG_ROOT. No program of ours runs in it.
add_test(NAME carpc_units
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/integration/carpc/units_test.py
          ${PROJECT_SOURCE_DIR}/packaging/systemd)
set_tests_properties(carpc_units PROPERTIES LABELS "carpc;integration;no-sanitizer" TIMEOUT 300
  RESOURCE_LOCK user-service-manager)

# The backlight tools on a fake panel folder; as root once more as nobody, who has only the rights
# a driver's account has (a refused write is then a real one). Not as root that run is skipped.
set(backlight_test /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/integration/carpc/backlight_test.py
    ${PROJECT_SOURCE_DIR}/packaging/tools/backlight)
add_test(NAME carpc_backlight COMMAND ${backlight_test})
add_test(NAME carpc_backlight_as_nobody
  COMMAND sh -c "[ \"$(id -u)\" = 0 ] || { echo 'skipped: not root, carpc_backlight already ran as this user'; exit 77; }; exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all \"$@\""
          sh ${backlight_test})
set_tests_properties(carpc_backlight PROPERTIES LABELS "carpc;integration;no-sanitizer" TIMEOUT 60)
set_tests_properties(carpc_backlight_as_nobody PROPERTIES LABELS "carpc;integration;unprivileged;no-sanitizer"
  ENVIRONMENT TMPDIR=/tmp TIMEOUT 60 SKIP_RETURN_CODE 77)

# The system test's emulated FTDI adapter against an in-process USB/IP host: enumeration, the
# driver's requests, and that its packets carry the drive's edges at the latency-timer interval.
add_test(NAME carpc_ftdi_device
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/integration/carpc/ftdi_device_test.py
          ${PROJECT_SOURCE_DIR}/tests/system)
set_tests_properties(carpc_ftdi_device PROPERTIES LABELS "carpc;integration;no-sanitizer" TIMEOUT 120)

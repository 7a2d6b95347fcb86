# Signal acquisition: measurement store, monitor step and thread, line devices.
varnok_add_gtest(acquisition_unit_tests
  unit/acquisition/measurement_store_test.cpp
  unit/acquisition/monitor_step_test.cpp
  unit/acquisition/monitor_thread_test.cpp
  unit/acquisition/simulated_vehicle_test.cpp
  unit/acquisition/line_recording_test.cpp
  LABELS acquisition unit)

# A million UI resets against monitor updates; also the ThreadSanitizer configuration's main check.
varnok_add_gtest(acquisition_stress_tests
  unit/acquisition/store_concurrency_test.cpp
  LABELS acquisition stress)

add_executable(acquisition_exit_probe integration/acquisition/exit_probe.cpp)
target_link_libraries(acquisition_exit_probe PRIVATE varnok_core)
varnok_add_gtest(acquisition_integration_tests
  integration/acquisition/serial_port_test.cpp
  integration/acquisition/process_exit_test.cpp
  integration/acquisition/system_clock_test.cpp
  LABELS acquisition integration)
target_compile_definitions(acquisition_integration_tests PRIVATE
  VARNOK_EXIT_PROBE="$<TARGET_FILE:acquisition_exit_probe>")
add_dependencies(acquisition_integration_tests acquisition_exit_probe)

# A car PC runs the dashboard as an ordinary user (in the dialout group), where the kernel's
# exclusive-open flag is not waived as it is for root. When the tests run as root, the serial-port
# tests run once more as nobody, with no groups and no capabilities; otherwise they already ran so.
find_program(SETPRIV_PROGRAM setpriv)
if(SETPRIV_PROGRAM)
  add_test(NAME acquisition_serial_port_unprivileged
    COMMAND sh -c "[ \"$(id -u)\" = 0 ] || exit 77; exec \"$0\" --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all \"$1\" --gtest_filter='LinuxSerialPort.*:SystemLineDeviceOpener.*'"
            ${SETPRIV_PROGRAM} $<TARGET_FILE:acquisition_integration_tests>)
  set_tests_properties(acquisition_serial_port_unprivileged PROPERTIES
    LABELS "acquisition;integration" SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

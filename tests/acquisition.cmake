# Signal acquisition: measurement store, monitor step and thread, line devices.
varnok_add_gtest(acquisition_unit_tests
  unit/acquisition/measurement_store_test.cpp
  unit/acquisition/monitor_step_test.cpp
  unit/acquisition/monitor_thread_test.cpp
  unit/acquisition/simulated_vehicle_test.cpp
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

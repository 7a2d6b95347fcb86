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
  integration/acquisition/port_access_test.cpp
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
    COMMAND sh -c "[ \"$(id -u)\" = 0 ] || { echo 'skipped: not root, the serial-port tests already ran as this user'; exit 77; }; exec \"$0\" --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all \"$1\" --gtest_filter='LinuxSerialPort.*:SystemLineDeviceOpener.*'"
            ${SETPRIV_PROGRAM} $<TARGET_FILE:acquisition_integration_tests>)
  set_tests_properties(acquisition_serial_port_unprivileged PROPERTIES
    LABELS "acquisition;integration;unprivileged" SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

# Real-time scheduling of the monitor thread, read back from the kernel, in the ways a car PC can
# grant it: root; an ordinary user given CAP_SYS_NICE (AmbientCapabilities= in a unit); an ordinary
# user with RLIMIT_RTPRIO below the requested priority (LimitRTPRIO=), who gets the limit; and an
# ordinary user with neither, who runs at normal priority with one line on stderr. Without root
# only the last case can be set up, and raising the limit's hard value needs CAP_SYS_RESOURCE (not
# every container has it): cases that cannot be set up are skipped. Root is granted real-time
# scheduling unless the kernel refuses it even to root (a control group with no real-time budget,
# cpu.rt_runtime_us 0): chrt tells which, and the root case expects that, with a reason that must
# not blame the rights; the cases that grant it to an ordinary user are skipped there.
add_executable(acquisition_realtime_test integration/acquisition/realtime_test.cpp)
target_link_libraries(acquisition_realtime_test PRIVATE varnok_core GTest::gtest GTest::gtest_main)
target_include_directories(acquisition_realtime_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(acquisition_realtime_test PRIVATE VARNOK_EXIT_PROBE="$<TARGET_FILE:acquisition_exit_probe>")
add_dependencies(acquisition_realtime_test acquisition_exit_probe)
if(SETPRIV_PROGRAM)
  set(nobody "--reuid=65534 --regid=65534 --clear-groups")
  set(needs_root "[ \"$(id -u)\" = 0 ] || { echo 'skipped: not root, the case cannot be set up'; exit 77; }")
  set(root_only "${needs_root}; chrt -f 1 true 2>/dev/null || { echo 'skipped: the kernel refuses real-time scheduling to everyone here (no real-time budget)'; exit 77; }")
  set(realtime_root "${needs_root}; if chrt -f 1 true 2>/dev/null; then export VARNOK_EXPECT_REALTIME=granted:10; else export VARNOK_EXPECT_REALTIME=refused:capable; fi; exec \"$1\"")
  set(realtime_capability "${root_only}; exec \"$0\" ${nobody} --inh-caps=-all,+sys_nice --ambient-caps=+sys_nice --bounding-set=-all,+sys_nice \"$1\"")
  set(realtime_limited "${root_only}; ulimit -r 5 2>/dev/null || { echo 'skipped: raising RLIMIT_RTPRIO needs CAP_SYS_RESOURCE'; exit 77; }; exec \"$0\" ${nobody} --inh-caps=-all --bounding-set=-all \"$1\"")
  set(realtime_refused "ulimit -r 0 || exit 1; [ \"$(id -u)\" = 0 ] || exec \"$1\"; exec \"$0\" ${nobody} --inh-caps=-all --bounding-set=-all \"$1\"")
  # Not labelled unprivileged: where these cannot be set up as root, the kernel or the container
  # is why (no real-time budget, no CAP_SYS_RESOURCE), which a CI run cannot mend.
  foreach(case root:chosen-by-chrt capability:granted:10 limited:granted:5 refused:refused)
    string(REPLACE ":" ";" parts ${case})
    list(POP_FRONT parts name)
    string(REPLACE ";" ":" expect "${parts}")
    add_test(NAME acquisition_realtime_${name}
      COMMAND sh -c "${realtime_${name}}" ${SETPRIV_PROGRAM} $<TARGET_FILE:acquisition_realtime_test>)
    set_tests_properties(acquisition_realtime_${name} PROPERTIES
      LABELS "acquisition;integration" SKIP_RETURN_CODE 77 TIMEOUT 60
      ENVIRONMENT VARNOK_EXPECT_REALTIME=${expect})
  endforeach()
endif()

# Day/night mode: switching times from text, the mode logic over real settings files, and the real
# launcher starting real tools.
varnok_add_gtest(daynight_unit_tests
  unit/daynight/time_text_test.cpp
  unit/daynight/day_night_test.cpp
  LABELS daynight unit)

varnok_add_gtest(daynight_integration_tests
  integration/daynight/tool_launch_test.cpp
  integration/daynight/demo_tools_test.cpp
  LABELS daynight integration)
target_compile_definitions(daynight_integration_tests PRIVATE
  VARNOK_DEMO_DIR="${PROJECT_SOURCE_DIR}/demo")

# The dashboard runs as a normal user on the car PC. When the tests run as root, each program runs
# once more as nobody, with no capabilities: refused writes, tool launches and reaping then meet
# the rights a car PC has. Not as root, these runs are skipped: the programs already ran as a
# normal user.
foreach(program daynight_unit_tests daynight_integration_tests)
  add_test(NAME ${program}_as_nobody
    COMMAND sh -c "[ \"$(id -u)\" = 0 ] || { echo 'skipped: not root, the program already ran as this user'; exit 77; }; exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all \"$0\""
            $<TARGET_FILE:${program}>)
  set_tests_properties(${program}_as_nobody PROPERTIES LABELS "daynight;unprivileged" ENVIRONMENT TMPDIR=/tmp
    SKIP_RETURN_CODE 77)
endforeach()

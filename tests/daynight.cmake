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

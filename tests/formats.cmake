# Number formats: case tables, regional settings and the random comparison against the
# exact-arithmetic reference.
varnok_add_gtest(formats_test
  unit/formats/number_format_tables_test.cpp
  unit/formats/number_format_time_test.cpp
  unit/formats/number_format_regional_test.cpp
  unit/formats/number_format_random_test.cpp
  unit/formats/reference_format.cpp
  LABELS unit)

# The system locale is read once per process, so the C-locale check gets a process of its own
# with the environment set here rather than by the test. One value per property: CMake 3.25's
# test discovery splits list values apart. LC_ALL outranks LANG and every LC_* variable.
add_executable(formats_locale_test unit/formats/system_locale_test.cpp)
target_link_libraries(formats_locale_test PRIVATE varnok_core GTest::gtest GTest::gtest_main)
gtest_discover_tests(formats_locale_test DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS unit ENVIRONMENT LC_ALL=C)

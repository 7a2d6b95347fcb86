# Trip table: the row logic over a fake grid and clock, and the grid widget offscreen.
varnok_add_gtest(trip_unit_tests
  unit/dashboard/trip_table_test.cpp
  LABELS trip unit)

add_executable(trip_widget_tests widget/string_grid_test.cpp)
target_link_libraries(trip_widget_tests PRIVATE varnok_core Qt6::Test GTest::gtest)
target_include_directories(trip_widget_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
gtest_discover_tests(trip_widget_tests DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS "trip" ENVIRONMENT QT_QPA_PLATFORM=offscreen)

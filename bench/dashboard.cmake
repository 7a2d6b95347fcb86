# The dashboard: one display tick on the real window, and the yardstick program for the
# whole-process measurements of window_measure.py.
varnok_add_benchmark(refresh_bench refresh_bench.cpp)
add_executable(bare_window bare_window.cpp)
target_link_libraries(bare_window PRIVATE varnok_core)

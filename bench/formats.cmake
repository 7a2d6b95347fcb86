# Number formats against snprintf on dashboard figures; prints the two ratios.
varnok_add_benchmark(formats_bench formats_bench.cpp)

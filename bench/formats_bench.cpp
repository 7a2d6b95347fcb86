// The two real-number conversions per call against the C library's printf family on the same
// dashboard figures, with the ratios printed at the end (goal: at most 1.5 times snprintf).
// Run with --benchmark_repetitions=N to have the ratios taken from the medians.
#include "text/number_format.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Figures as the refresh tick formats them: distances and litres truncated to hundredths in
// extended arithmetic, single-precision speeds and flows widened, injector times, costs.
const std::vector<long double>& dashboardValues() {
    static const std::vector<long double> values = [] {
        std::mt19937_64 random(20240611);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<long double> v;
        v.reserve(1024);
        for (int i = 0; i < 256; ++i) {
            const long double km = 99999.0L * unit(random);
            v.push_back(std::trunc(km * 100.0L) * 0.01L);
            const long double litres = 9999.0L * unit(random);
            v.push_back(std::trunc(litres * 100.0L) * 0.01L);
            v.push_back(static_cast<float>(200.0 * unit(random)));            // speed, flow
            v.push_back(0.001L + 0.02L * static_cast<long double>(unit(random)));  // injector open time, s
        }
        return v;
    }();
    return values;
}

void formatFixedBench(benchmark::State& state) {
    const auto& values = dashboardValues();
    std::size_t i = 0;
    for (auto _ : state) {
        std::string text = formatFixed(values[i++ & 1023], 5, 2);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void snprintfFixedBench(benchmark::State& state) {
    const auto& values = dashboardValues();
    std::size_t i = 0;
    char text[64];
    for (auto _ : state) {
        std::snprintf(text, sizeof text, "%.2Lf", values[i++ & 1023]);
        benchmark::DoNotOptimize(text);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void formatGeneralBench(benchmark::State& state) {
    const auto& values = dashboardValues();
    std::size_t i = 0;
    for (auto _ : state) {
        std::string text = formatGeneral(values[i++ & 1023], 15);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void snprintfGeneralBench(benchmark::State& state) {
    const auto& values = dashboardValues();
    std::size_t i = 0;
    char text[64];
    for (auto _ : state) {
        std::snprintf(text, sizeof text, "%.15Lg", values[i++ & 1023]);
        benchmark::DoNotOptimize(text);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(formatFixedBench);
BENCHMARK(snprintfFixedBench);
BENCHMARK(formatGeneralBench);
BENCHMARK(snprintfGeneralBench);

// Keeps each benchmark's CPU time per call (the median when repeated) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // A reporter handed to RunSpecifiedBenchmarks ignores --benchmark_color; keep logs plain.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                perCall_[name] = run.GetAdjustedCPUTime();
                fromMedian_[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !fromMedian_[name]) {
                perCall_[name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatio(const char* label, const std::string& ours, const std::string& theirs) {
        if (!perCall_.count(ours) || !perCall_.count(theirs)) return;
        std::printf("%s: %.2f (%.1f ns / %.1f ns per call, CPU time)\n", label, perCall_[ours] / perCall_[theirs],
                    perCall_[ours], perCall_[theirs]);
    }

private:
    std::map<std::string, double> perCall_;
    std::map<std::string, bool> fromMedian_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratios to snprintf (goal <= 1.5):\n");
    reporter.printRatio("formatFixed(x, 5, 2) / snprintf(\"%.2Lf\")", "formatFixedBench", "snprintfFixedBench");
    reporter.printRatio("formatGeneral(x, 15) / snprintf(\"%.15Lg\")", "formatGeneralBench", "snprintfGeneralBench");
    std::fflush(stdout);
    benchmark::Shutdown();
    return 0;
}

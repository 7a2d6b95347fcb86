// The monitor's work per status read, with speed and injector edges in the mix.
#include <benchmark/benchmark.h>

#include <array>

#include "acquisition/measurement_store.h"
#include "acquisition/monitor_step.h"
#include "acquisition/system_clock.h"

namespace {

// A clock that costs next to nothing, to see the step's own cost.
class StepClock : public Clock {
public:
    uint32_t tick = 0;
    int64_t count = 0;
    uint32_t tickMs() override { return tick; }
    int64_t counter() override { return count; }
    int64_t counterFrequency() override { return 1'000'000'000; }
    double now() override { return 0; }
};

// Two speed pulses, two injector openings and two closings in every eight reads, one of them
// CTS and DSR together.
constexpr std::array<uint32_t, 8> kReads = {0x10, 0x30, 0x20, 0x00, 0x10, 0x00, 0x20, 0x00};

template <typename ClockType>
void runSteps(benchmark::State& state, ClockType& clock, bool advanceClock)
{
    MeasurementStore store;
    store.counterFrequency.store(1'000'000'000);
    MonitorState monitor;
    int64_t notices = 0;
    const std::function<void()> notice = [&notices] { ++notices; };
    size_t i = 0;
    for (auto _ : state) {
        if (advanceClock) {
            // 7 ms per read: windows close every 143 reads or so, as at speed.
            if constexpr (std::is_same_v<ClockType, StepClock>) {
                clock.tick += 7;
                clock.count += 2'000'000;
            }
        }
        monitorStep(monitor, kReads[i++ & 7], store, clock, notice);
    }
    benchmark::DoNotOptimize(notices);
    state.SetItemsProcessed(state.iterations());
    state.counters["speedKmh"] = store.speedKmh.load();
    state.counters["rpm"] = store.engineRpm.load();
}

void BM_MonitorStepPureLogic(benchmark::State& state)
{
    StepClock clock;
    runSteps(state, clock, true);
}
BENCHMARK(BM_MonitorStepPureLogic);

// The same reads as a device with edge counters reports them: the counters agree with the reads,
// so nothing is replayed and only the comparison is added.
void BM_MonitorStepCountedNoMissedEdges(benchmark::State& state)
{
    StepClock clock;
    MeasurementStore store;
    store.counterFrequency.store(1'000'000'000);
    MonitorState monitor;
    const std::function<void()> notice;
    EdgeCounts counts;
    uint32_t lines = 0;
    size_t i = 0;
    for (auto _ : state) {
        clock.tick += 7;
        clock.count += 2'000'000;
        const uint32_t next = kReads[i++ & 7];
        counts.cts += ((next ^ lines) & ModemLine::Cts) ? 1 : 0;
        counts.dsr += ((next ^ lines) & ModemLine::Dsr) ? 1 : 0;
        lines = next;
        monitorStepCounted(monitor, next, counts, store, clock, notice);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["estimated"] = store.estimatedInjectorOpenings.load();
    state.counters["speedKmh"] = store.speedKmh.load();
}
BENCHMARK(BM_MonitorStepCountedNoMissedEdges);

// With the real monotonic clock, as the monitor thread runs it.
void BM_MonitorStepSystemClock(benchmark::State& state)
{
    SystemClock clock;
    runSteps(state, clock, false);
}
BENCHMARK(BM_MonitorStepSystemClock);

}  // namespace

BENCHMARK_MAIN();

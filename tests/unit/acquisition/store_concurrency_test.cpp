// UI-thread resets racing monitor updates. A reset must never be undone: after a reset, a value
// holds at most what the monitor added since, plus the one update that may have been in flight;
// the distance at most that many pulses' length.
// Run under ThreadSanitizer too, where it must report nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "acquisition/measurement_store.h"
#include "acquisition/monitor_step.h"
#include "fake_clock.h"

namespace {

TEST(StoreConcurrency, ResetsAgainstMonitorUpdatesLeaveZeroOrOnePulsesWorth)
{
    constexpr int kIterations = 3'000'000;
    constexpr double kOpenSeconds = 0.002;

    MeasurementStore store;
    store.counterFrequency.store(1'000'000'000);
    // Large starting totals: an undone reset would bring them back at once.
    store.speedPulseTotal.store(1'000'000'000);
    store.distanceMetres.store(1'000'000'000 * 0.39174208f);
    store.fuelLitres.store(1'000.0f);
    store.injectorSecondsTotal.store(1'000.0);

    // Completed monitor iterations; published after each iteration's store updates.
    std::atomic<int> progress{0};
    std::atomic<bool> done{false};

    std::thread monitor([&] {
        FakeClock clock;  // this thread's alone
        MonitorState state = monitorStartState(store);
        const std::function<void()> noNotice;
        for (int i = 0; i < kIterations; ++i) {
            clock.tick = static_cast<uint32_t>(i);
            monitorStep(state, ModemLine::Cts | ModemLine::Dsr, store, clock, noNotice);
            clock.count = clock.count.load() + static_cast<int64_t>(kOpenSeconds * 1e9);
            monitorStep(state, 0, store, clock, noNotice);
            progress.store(i + 1, std::memory_order_release);
        }
        done.store(true, std::memory_order_release);
    });

    // Each check covers everything since the previous reset, so a monitor store that lands late
    // and brings an old total back is caught whenever it lands.
    int resets = 0;
    int violations = 0;
    int base = progress.load(std::memory_order_acquire);
    const auto check = [&] {
        const int32_t pulses = store.speedPulseTotal.load();
        const float distance = store.distanceMetres.load();
        const double fuel = store.fuelLitres.loadPrecise();
        const double seconds = store.injectorSecondsTotal.load();
        const int32_t injections = store.injectorPulseCount.load();
        const int32_t windowCount = store.speedWindowCount.load();
        const int allowed = progress.load(std::memory_order_acquire) - base + 1;
        if (pulses > allowed || injections > allowed || windowCount > allowed ||
            distance > allowed * 0.39174208 * (1 + 1e-6) ||
            fuel > allowed * kOpenSeconds * 0.02455 * (1 + 1e-9) || seconds > allowed * kOpenSeconds * (1 + 1e-9))
            ++violations;
    };
    while (!done.load(std::memory_order_acquire)) {
        base = progress.load(std::memory_order_acquire);
        // Both orders of the reset of total and distance: neither may leave the old distance.
        if (resets % 2 == 0) {
            store.speedPulseTotal.store(0);
            store.distanceMetres.store(0.0f);
        } else {
            store.distanceMetres.store(0.0f);
            store.speedPulseTotal.store(0);
        }
        store.fuelLitres.store(0.0f);
        store.injectorSecondsTotal.store(0.0);
        store.speedWindowCount.store(0);
        store.injectorPulseCount.store(0);
        ++resets;
        check();
        check();
    }
    monitor.join();

    EXPECT_EQ(violations, 0) << "of " << resets << " resets";
    EXPECT_GT(resets, 0);
    // The monitor's own bookkeeping stays sound through the race.
    EXPECT_GE(store.speedPulseTotal.load(), 0);
    EXPECT_LE(store.speedPulseTotal.load(), kIterations);
}

}  // namespace

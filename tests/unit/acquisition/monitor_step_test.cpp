#include "acquisition/monitor_step.h"

#include <gtest/gtest.h>

#include <vector>

#include "acquisition/measurement_store.h"
#include "fake_clock.h"

namespace {

constexpr uint32_t kCts = ModemLine::Cts;
constexpr uint32_t kDsr = ModemLine::Dsr;

// Drives the step the way the thread does, with the clock set before each read.
struct Monitor {
    MeasurementStore store;
    FakeClock clock;
    MonitorState state;
    int notices = 0;
    std::function<void()> notice = [this] { ++notices; };

    Monitor() { store.counterFrequency.store(1'000'000'000); }

    void read(uint32_t status, uint32_t tick)
    {
        clock.tick = tick;
        monitorStep(state, status, store, clock, notice);
    }
    // One full pulse on `line`: on at `tick`, off 20 ms later.
    void pulse(uint32_t line, uint32_t tick)
    {
        read(line, tick);
        read(0, tick + 20);
    }
};

TEST(LineStateWord, EachBitHasItsCharacterAndOtherBitsAreIgnored)
{
    const std::vector<std::pair<uint32_t, const char*>> cases = {
        {0x00, "0000"}, {0x10, "1000"}, {0x20, "0100"}, {0x40, "0010"}, {0x80, "0001"},
        {0x30, "1100"}, {0xA0, "0101"}, {0xE0, "0111"}, {0xD0, "1011"}, {0x90, "1001"},
        {0xF0, "1111"}, {0x0F, "0000"}, {0x1F, "1000"}, {0xFFFFFFF0, "1111"},
    };
    for (const auto& [status, word] : cases)
        EXPECT_EQ(lineStateWord(status), word) << std::hex << status;
}

TEST(MeasurementStoreValues, InitialValuesBeforeTheSettingsLoad)
{
    MeasurementStore s;
    EXPECT_EQ(s.metresPerPulse.load(), 0.39174208f);
    EXPECT_EQ(s.litresPerSecond.load(), 0.02455);
    EXPECT_EQ(MeasurementStore::revsPerInjection, 2);
    EXPECT_EQ(MeasurementStore::pricePerLitre, 25.0f);
    EXPECT_EQ(s.speedPulseTotal.load() | s.speedWindowCount.load() | s.speedWindowPulses.load() | s.speedKmh.load() |
                  s.lastSpeedPulseTotal.load() | s.injectorPulseCount.load() | s.lastInjectorPulseCount.load() |
                  s.rpmWindowPulses.load(),
              0);
    EXPECT_EQ(s.distanceMetres.load(), 0.0f);
    EXPECT_EQ(s.engineRpm.load(), 0.0f);
    EXPECT_EQ(s.lastInjectorSeconds.load(), 0.0);
    EXPECT_EQ(s.injectorSecondsTotal.load(), 0.0);
    EXPECT_EQ(s.fuelLitres.load(), 0.0f);
    EXPECT_EQ(s.fuelFlowLpm.load(), 0.0f);
    EXPECT_EQ(s.litresPer100Km.load(), 0.0f);
    EXPECT_EQ(s.counterFrequency.load(), 0);
}

// The same window rule holds for speed (CTS) and rpm (DSR); each case is run on both lines.
struct WindowCase {
    const char* name;
    std::vector<uint32_t> pulseTicks;  // the last pulse closes the window
    int32_t closedCount;
    int32_t kmh;    // closedCount x 0.39174208 x 3.6, truncated
    float rpm;      // closedCount x 2 x 60
};

const std::vector<WindowCase> kWindowCases = {
    {"every 100 ms", {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}, 10, 14, 1200.0f},
    {"one pulse then 1500 ms", {0, 1500}, 1, 1, 120.0f},
    {"25 in one window",
     {0, 40, 80, 120, 160, 200, 240, 280, 320, 360, 400, 440, 480, 520, 560, 600, 640, 680, 720, 760, 800, 840, 880,
      920, 960, 1000},
     25, 35, 3000.0f},
    {"999 ms is still inside", {0, 999, 1000}, 2, 2, 240.0f},
    // Opened 200 ms before the tick wraps: the window still runs its full second. (Comparing with
    // start + 1000, which wraps to 800, would close it at its second pulse with a count of 1.)
    {"across the tick wrap",
     {0xFFFFFF38u, 0xFFFFFF9Cu, 0u, 100, 200, 300, 400, 500, 600, 700, 800}, 10, 14, 1200.0f},
};

TEST(MonitorWindows, ClosingPulsePublishesTheWindowOnBothLines)
{
    for (const WindowCase& c : kWindowCases) {
        SCOPED_TRACE(c.name);
        Monitor speed;
        Monitor rpm;
        for (size_t i = 0; i < c.pulseTicks.size(); ++i) {
            const bool last = i + 1 == c.pulseTicks.size();
            speed.pulse(kCts, c.pulseTicks[i]);
            rpm.pulse(kDsr, c.pulseTicks[i]);
            if (!last) {
                EXPECT_EQ(speed.store.speedWindowCount.load(), static_cast<int32_t>(i + 1));
                EXPECT_EQ(rpm.state.rpmWindowCount, static_cast<int32_t>(i + 1));
            }
        }
        EXPECT_EQ(speed.store.speedWindowPulses.load(), c.closedCount);
        EXPECT_EQ(speed.store.speedKmh.load(), c.kmh);
        EXPECT_EQ(speed.store.speedWindowCount.load(), 0);
        EXPECT_EQ(speed.store.speedPulseTotal.load(), static_cast<int32_t>(c.pulseTicks.size()));

        EXPECT_EQ(rpm.store.rpmWindowPulses.load(), c.closedCount);
        EXPECT_EQ(rpm.store.engineRpm.load(), c.rpm);
        EXPECT_EQ(rpm.state.rpmWindowCount, 0);
        EXPECT_EQ(rpm.store.injectorPulseCount.load(), static_cast<int32_t>(c.pulseTicks.size()));
    }
}

TEST(MonitorWindows, ClosingPulseCountsInNoWindowAndTheNextPulseOpensOne)
{
    Monitor m;
    for (uint32_t t = 0; t <= 2100; t += 100) {
        m.pulse(kCts, t);
        if (t == 1000) {
            EXPECT_EQ(m.store.speedWindowPulses.load(), 10);
            EXPECT_EQ(m.store.speedKmh.load(), 14);
            EXPECT_EQ(m.store.speedWindowCount.load(), 0);
            m.store.speedKmh.store(0);  // as the standstill zeroing would
        }
        if (t == 1100) {
            EXPECT_EQ(m.store.speedWindowCount.load(), 1);
        }
    }
    EXPECT_EQ(m.store.speedWindowPulses.load(), 10);
    EXPECT_EQ(m.store.speedKmh.load(), 14);
    EXPECT_EQ(m.store.speedPulseTotal.load(), 22);
}

TEST(MonitorSpeed, DistanceIsRecomputedFromTheTotalWithTheCalibrationInForce)
{
    Monitor m;
    m.store.speedPulseTotal.store(100);
    m.pulse(kCts, 0);
    EXPECT_EQ(m.store.distanceMetres.load(), static_cast<float>(101 * 0.39174208f));

    // A speed-pulse reset alone leaves the distance until the next pulse, which gives one pulse's length.
    m.store.speedPulseTotal.store(0);
    EXPECT_EQ(m.store.distanceMetres.load(), static_cast<float>(101 * 0.39174208f));
    m.pulse(kCts, 100);
    EXPECT_EQ(m.store.distanceMetres.load(), 0.39174208f);

    m.store.metresPerPulse.store(0.5f);
    m.pulse(kCts, 200);
    EXPECT_EQ(m.store.distanceMetres.load(), 1.0f);
}

TEST(MonitorInjector, ThreeMillisecondOpeningAt3000Rpm)
{
    Monitor m;
    m.store.fuelLitres.store(12.34f);
    m.store.injectorSecondsTotal.store(1.5);
    m.store.engineRpm.store(3000.0f);
    double secondsSeenByNotice = -1;
    double fuelSeenByNotice = -1;
    m.notice = [&] {
        ++m.notices;
        secondsSeenByNotice = m.store.lastInjectorSeconds.load();
        fuelSeenByNotice = m.store.fuelLitres.loadPrecise();
    };

    m.clock.count = 5'000'000'000;
    m.read(kDsr, 0);
    EXPECT_EQ(m.state.injectorOpenStamp, 5'000'000'000);
    EXPECT_EQ(m.notices, 0);
    m.clock.count = 5'003'000'000;
    m.read(0, 3);

    EXPECT_EQ(m.store.lastInjectorSeconds.load(), 0.003);
    EXPECT_EQ(m.notices, 1);
    // The notice comes once the open time is stored and before the fuel is added.
    EXPECT_EQ(secondsSeenByNotice, 0.003);
    EXPECT_EQ(fuelSeenByNotice, static_cast<double>(12.34f));
    // 0.003 s x 0.02455 l/s = 0.00007365 l, added in double to the loaded total.
    EXPECT_EQ(m.store.fuelLitres.loadPrecise(), static_cast<double>(12.34f) + 0.003 * 0.02455);
    EXPECT_EQ(m.store.fuelLitres.load(), static_cast<float>(static_cast<double>(12.34f) + 0.00007365));
    EXPECT_EQ(m.store.fuelFlowLpm.load(), 0.110475f);
    EXPECT_EQ(m.store.injectorSecondsTotal.load(), 1.5 + 0.003);
    EXPECT_EQ(m.store.injectorPulseCount.load(), 1);
}

TEST(MonitorInjector, ClosingReadsTheCounterBeforeAnyOtherWork)
{
    Monitor m;
    m.pulse(kCts, 0);      // opens a speed window
    m.read(kDsr, 100);     // injector opens
    m.clock.logging = true;
    m.read(kCts, 1200);    // CTS rises (closing the speed window) in the same read as DSR falls
    EXPECT_EQ(m.clock.log, "ct");
    EXPECT_EQ(m.store.speedWindowPulses.load(), 1);
    EXPECT_EQ(m.notices, 1);
}

TEST(MonitorEdges, LinesAlreadyOnAtTheFirstReadCountAsRisingEdges)
{
    Monitor m;
    m.clock.count = 777;
    m.clock.logging = true;
    m.read(kCts | kDsr | ModemLine::Dcd, 50);
    EXPECT_EQ(lineStateWord(m.state.previousWord), "0000");
    EXPECT_EQ(lineStateWord(m.state.currentWord), "1101");
    EXPECT_EQ(m.store.speedPulseTotal.load(), 1);
    EXPECT_EQ(m.store.speedWindowCount.load(), 1);
    EXPECT_EQ(m.store.injectorPulseCount.load(), 1);
    EXPECT_EQ(m.state.injectorOpenStamp, 777);
    EXPECT_EQ(m.state.rpmWindowCount, 1);
    // Counter at the wake-up, then the speed window's tick, then the rpm window's.
    EXPECT_EQ(m.clock.log, "ctt");
    EXPECT_EQ(m.notices, 0);
}

TEST(MonitorEdges, RingDcdAndFallingCtsChangeNothing)
{
    Monitor m;
    m.read(kCts, 0);  // one pulse, CTS stays on
    m.read(kCts | kDsr, 10);
    const auto snapshot = [&] {
        const MeasurementStore& s = m.store;
        return std::vector<double>{double(s.speedPulseTotal.load()),    double(s.distanceMetres.load()),
                                   double(s.speedWindowCount.load()),   double(s.speedWindowPulses.load()),
                                   double(s.speedKmh.load()),           double(s.injectorPulseCount.load()),
                                   double(s.rpmWindowPulses.load()),    double(s.engineRpm.load()),
                                   s.lastInjectorSeconds.load(),        s.injectorSecondsTotal.load(),
                                   s.fuelLitres.loadPrecise(),          double(s.fuelFlowLpm.load()),
                                   double(m.state.rpmWindowCount),      double(m.state.injectorOpenStamp)};
    };
    const auto before = snapshot();
    uint32_t tick = 20;
    for (uint32_t status : {kCts | kDsr | ModemLine::Ring, kCts | kDsr | ModemLine::Dcd, kCts | kDsr | 0xC0u,
                            kCts | kDsr, kDsr | 0x40u, kDsr})
        m.read(status, tick += 2000);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(m.notices, 0);
}

TEST(MonitorEdges, OutOfRangeFiguresSaturateInsteadOfOverflowing)
{
    EXPECT_EQ(truncateToInt32(14.999), 14);
    EXPECT_EQ(truncateToInt32(-0.9), 0);
    EXPECT_EQ(truncateToInt32(1e30), INT32_MAX);
    EXPECT_EQ(truncateToInt32(-1e30), INT32_MIN);
    EXPECT_EQ(truncateToInt32(std::numeric_limits<double>::quiet_NaN()), 0);

    Monitor m;  // an absurd calibration from a hand-edited settings file
    m.store.metresPerPulse.store(1e30f);
    m.pulse(kCts, 0);
    m.pulse(kCts, 1000);
    EXPECT_EQ(m.store.speedKmh.load(), INT32_MAX);
}

}  // namespace

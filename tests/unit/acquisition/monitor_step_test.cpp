#include "acquisition/monitor_step.h"

#include <gtest/gtest.h>

#include <functional>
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
    EXPECT_EQ(s.pricePerLitre.load(), 25.0f);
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

TEST(MonitorInjector, ACounterThatWentBackTimesNoNegativeOpening)
{
    // Only a broken clock gets here; the totals must not go down with it.
    Monitor m;
    m.clock.count = 5'000'000'000;
    m.read(kDsr, 0);
    m.clock.count = 5'003'000'000;
    m.read(0, 3);
    m.clock.count = 9'000'000'000;
    m.read(kDsr, 10);
    m.clock.count = 1'000'000'000;
    m.read(0, 13);
    EXPECT_EQ(m.store.lastInjectorSeconds.load(), 0.003) << "the latest measured opening stands";
    EXPECT_EQ(m.store.injectorSecondsTotal.load(), 0.006) << "the untimed closing counts as the latest measured";
    EXPECT_EQ(m.store.estimatedInjectorOpenings.load(), 1);
    EXPECT_GE(m.store.fuelLitres.load(), 0.0f);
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

// Every store value the monitor writes, except the count of estimated openings.
std::vector<double> storeSnapshot(const MeasurementStore& s)
{
    return {double(s.speedPulseTotal.load()),   double(s.distanceMetres.load()),  double(s.speedWindowCount.load()),
            double(s.speedWindowPulses.load()), double(s.speedKmh.load()),        double(s.injectorPulseCount.load()),
            double(s.rpmWindowPulses.load()),   double(s.engineRpm.load()),       s.lastInjectorSeconds.load(),
            s.injectorSecondsTotal.load(),      s.fuelLitres.loadPrecise(),       double(s.fuelFlowLpm.load())};
}

struct Read {
    uint32_t lines;
    uint32_t tick;
    int64_t counter = 0;
};

struct CountedRead {
    uint32_t lines;
    uint32_t tick;
    int64_t counter;
    EdgeCounts counts;
};

// `counted` are the reads a monitor made of a device whose counters ran ahead of them; `seen`
// are the same edges read one by one, each missed one at the tick of the read that revealed it
// (and, on DSR, with the open time the estimate will give it). Both must give the same store.
struct ReplayCase {
    const char* name;
    std::vector<CountedRead> counted;
    std::vector<Read> seen;
    int32_t estimated;
};

constexpr int64_t kMs = 1'000'000;  // counter counts per millisecond

const std::vector<ReplayCase> kReplayCases = {
    {"one missed speed pulse",
     {{kCts, 0, 0, {1, 0}}, {0, 10, 0, {2, 0}}, {0, 50, 0, {4, 0}}},
     {{kCts, 0}, {0, 10}, {kCts, 50}, {0, 50}},
     0},
    {"three missed speed pulses and the rise that revealed them",
     {{0, 0, 0, {0, 0}}, {kCts, 100, 0, {7, 0}}},
     {{0, 0}, {kCts, 100}, {0, 100}, {kCts, 100}, {0, 100}, {kCts, 100}, {0, 100}, {kCts, 100}},
     0},
    {"a missed pulse while CTS stays high",
     {{kCts, 0, 0, {1, 0}}, {kCts, 30, 0, {3, 0}}},
     {{kCts, 0}, {0, 30}, {kCts, 30}},
     0},
    {"a missed pulse closes the speed window",
     {{kCts, 0, 0, {1, 0}},   {0, 50, 0, {2, 0}},   {kCts, 100, 0, {3, 0}}, {0, 150, 0, {4, 0}},
      {kCts, 900, 0, {5, 0}}, {0, 950, 0, {6, 0}},  {0, 1000, 0, {8, 0}},   {kCts, 1100, 0, {9, 0}}},
     {{kCts, 0}, {0, 50}, {kCts, 100}, {0, 150}, {kCts, 900}, {0, 950}, {kCts, 1000}, {0, 1000}, {kCts, 1100}},
     0},
    {"a missed injection is estimated with the latest measured open time",
     {{kDsr, 0, 0, {0, 1}}, {0, 5, 3 * kMs, {0, 2}}, {0, 20, 30 * kMs, {0, 4}}},
     {{kDsr, 0, 0}, {0, 5, 3 * kMs}, {kDsr, 20, 20 * kMs}, {0, 20, 23 * kMs}},
     1},
    {"DSR high: a missed closing and reopening, both estimated",
     {{kDsr, 0, 0, {0, 1}}, {0, 5, 3 * kMs, {0, 2}}, {kDsr, 30, 30 * kMs, {0, 3}},
      {kDsr, 60, 60 * kMs, {0, 5}}, {0, 70, 70 * kMs, {0, 6}}},
     {{kDsr, 0, 0}, {0, 5, 3 * kMs}, {kDsr, 30, 30 * kMs}, {0, 60, 33 * kMs}, {kDsr, 60, 60 * kMs},
      {0, 70, 63 * kMs}},
     2},
    {"both lines missed in one gap",
     {{kDsr, 1, 0, {0, 1}}, {0, 2, 3 * kMs, {0, 2}}, {0, 50, 50 * kMs, {4, 4}}},
     {{kDsr, 1, 0}, {0, 2, 3 * kMs}, {kCts, 50}, {0, 50}, {kCts, 50}, {0, 50}, {kDsr, 50, 50 * kMs},
      {0, 50, 53 * kMs}},
     1},
    {"a counter wrapping past 2^32 is no jump",
     {{kCts, 0, 0, {0xFFFFFFFFu, 0}}, {0, 10, 0, {2, 0}}},
     {{kCts, 0}, {0, 10}, {kCts, 10}, {0, 10}},
     0},
    {"a counter reset to 0 is a new base",
     {{kCts, 0, 0, {1, 0}}, {0, 10, 0, {2, 0}}, {kCts, 20, 0, {0, 0}}, {0, 30, 0, {1, 0}}},
     {{kCts, 0}, {0, 10}, {kCts, 20}, {0, 30}},
     0},
    {"an absurd jump is a new base",
     {{kCts, 0, 0, {1, 7}}, {0, 10, 0, {2'000'000, 7}}, {kCts, 20, 0, {2'000'001, 3'000'000}}},
     {{kCts, 0}, {0, 10}, {kCts, 20}},
     0},
    {"counters one edge behind the lines replay nothing",
     {{kCts, 0, 0, {0, 0}}, {0, 10, 0, {2, 0}}, {kCts, 20, 0, {3, 0}}, {0, 30, 0, {3, 0}}},
     {{kCts, 0}, {0, 10}, {kCts, 20}, {0, 30}},
     0},
};

TEST(MonitorEdgeCounters, MissedEdgesGiveTheStoreTheSameEdgesSeenOneByOneWouldGive)
{
    for (const ReplayCase& c : kReplayCases) {
        SCOPED_TRACE(c.name);
        Monitor counted;
        Monitor seen;
        for (Monitor* m : {&counted, &seen}) {
            // A measured opening before the case, so that an estimate has something to go by,
            // and an rpm in force for the flow.
            m->store.engineRpm.store(3000.0f);
            m->store.lastInjectorSeconds.store(0.003);
        }
        for (const CountedRead& r : c.counted) {
            counted.clock.tick = r.tick;
            counted.clock.count = r.counter;
            monitorStepCounted(counted.state, r.lines, r.counts, counted.store, counted.clock, counted.notice);
        }
        for (const Read& r : c.seen) {
            seen.clock.count = r.counter;
            seen.read(r.lines, r.tick);
        }
        EXPECT_EQ(storeSnapshot(counted.store), storeSnapshot(seen.store));
        EXPECT_EQ(counted.store.estimatedInjectorOpenings.load(), c.estimated);
        EXPECT_EQ(seen.store.estimatedInjectorOpenings.load(), 0);
        EXPECT_EQ(counted.state.currentWord, seen.state.currentWord);
        EXPECT_EQ(counted.state.rpmWindowCount, seen.state.rpmWindowCount);
    }
}

TEST(MonitorEdgeCounters, AReadWithoutCountersIsThePlainStep)
{
    Monitor plain;
    Monitor counted;
    uint32_t tick = 0;
    for (uint32_t lines : {kCts, 0u, kCts | kDsr, kDsr, 0u, kCts, kCts | kDsr, 0u}) {
        tick += 170;
        plain.clock.count = tick * kMs;
        plain.read(lines, tick);
        counted.clock.tick = tick;
        counted.clock.count = tick * kMs;
        monitorStepCounted(counted.state, lines, std::nullopt, counted.store, counted.clock, counted.notice);
    }
    EXPECT_EQ(storeSnapshot(counted.store), storeSnapshot(plain.store));
    EXPECT_EQ(counted.notices, plain.notices);
    EXPECT_FALSE(counted.state.haveCountBase);
}

TEST(MonitorBaseline, TheFirstReadAfterAReopenGivesNoEdgeAndClosesNothingFromBefore)
{
    Monitor m;
    m.store.engineRpm.store(3000.0f);
    // Injector open and a speed window part filled when the device drops out.
    m.clock.count = 0;
    m.read(kDsr, 0);
    m.pulse(kCts, 10);
    m.pulse(kCts, 20);
    ASSERT_EQ(m.store.speedWindowCount.load(), 2);
    const auto before = storeSnapshot(m.store);

    // Back 60 s later with DSR low and CTS high: nothing counts, the windows start afresh.
    m.clock.count = 60'000 * kMs;
    m.clock.tick = 60'000;
    monitorBaseline(m.state, kCts, std::nullopt, m.store);
    auto expected = before;
    expected[2] = 0;  // speedWindowCount
    EXPECT_EQ(storeSnapshot(m.store), expected);
    EXPECT_EQ(m.state.rpmWindowCount, 0);

    // The next pulse and injection open new windows instead of closing 60 s old ones.
    m.read(0, 60'010);
    m.read(kCts | kDsr, 60'020);
    EXPECT_EQ(m.store.speedWindowCount.load(), 1);
    EXPECT_EQ(m.store.speedKmh.load(), 0);
    EXPECT_EQ(m.state.rpmWindowCount, 1);
    EXPECT_EQ(m.store.speedPulseTotal.load(), 3);

    // An injection already open at the baseline began at an unknown moment: its closing adds
    // no fuel and no open time.
    Monitor open;
    open.read(kDsr, 0);
    monitorBaseline(open.state, kDsr, std::nullopt, open.store);
    open.clock.count = 40'000 * kMs;
    open.read(0, 40'000);
    EXPECT_EQ(open.store.fuelLitres.loadPrecise(), 0.0);
    EXPECT_EQ(open.store.injectorSecondsTotal.load(), 0.0);
    EXPECT_EQ(open.store.lastInjectorSeconds.load(), 0.0);
    EXPECT_EQ(open.notices, 0);
    // The next one is measured again.
    open.read(kDsr, 40'010);
    open.clock.count = 40'002 * kMs;
    open.read(0, 40'012);
    EXPECT_EQ(open.store.lastInjectorSeconds.load(), 0.002);
}

TEST(MonitorSpeed, TheFirstPulseRecomputesTheLoadedDistanceAndAResetBetweenPulsesStands)
{
    MeasurementStore store;
    store.speedPulseTotal.store(1000);
    store.distanceMetres.store(391.74208f);  // as the settings load gave it
    MonitorState state = monitorStartState(store);
    FakeClock clock;
    monitorStep(state, kCts, store, clock, nullptr);
    EXPECT_EQ(store.distanceMetres.load(), static_cast<float>(1001 * 0.39174208f));

    // Reset-all between two pulses, total first as the window writes it: the first pulse after it
    // gives exactly one pulse's length, and every pulse after it the total's.
    store.speedPulseTotal.store(0);
    store.distanceMetres.store(0.0f);
    for (float expected : {0.39174208f, static_cast<float>(2 * 0.39174208f), static_cast<float>(3 * 0.39174208f),
                           static_cast<float>(4 * 0.39174208f)}) {
        monitorStep(state, 0, store, clock, nullptr);
        monitorStep(state, kCts, store, clock, nullptr);
        EXPECT_EQ(store.distanceMetres.load(), expected);
    }
}

// The ways a reset can meet a pulse. None may bring the old distance back; each leaves the
// distance at the total's or at most one pulse's length on it, and the total's again soon after.
TEST(MonitorSpeed, APulseThatMeetsAResetNeverBringsTheOldDistanceBack)
{
    constexpr float kM = 0.39174208f;
    struct Case {
        const char* name;
        std::function<void(MeasurementStore&)> beforePulse;  // what the UI wrote before the pulse
        std::function<void(MeasurementStore&)> afterPulse;   // and after it
        std::vector<float> distances;                        // after each of three pulses
        int afterWhich = 0;                                  // the pulse afterPulse follows
    };
    const Case cases[] = {
        {"reset complete before the pulse",
         [](MeasurementStore& s) {
             s.speedPulseTotal.store(0);
             s.distanceMetres.store(0.0f);
         },
         [](MeasurementStore&) {}, {kM, static_cast<float>(2 * kM), static_cast<float>(3 * kM)}},
        {"reset writing the distance first: the old total is still there when the pulse reads it",
         [](MeasurementStore& s) { s.distanceMetres.store(0.0f); },
         [](MeasurementStore& s) { s.speedPulseTotal.store(0); },
         {kM, kM, static_cast<float>(2 * kM)}},
        {"reset's total, then the pulse, then the reset's distance over the pulse's",
         [](MeasurementStore& s) { s.speedPulseTotal.store(0); },
         [](MeasurementStore& s) { s.distanceMetres.store(0.0f); },
         {0.0f, kM, static_cast<float>(2 * kM)}},
        {"reset held between its distance and its total for three pulses: one length a pulse",
         [](MeasurementStore& s) { s.distanceMetres.store(0.0f); },
         [](MeasurementStore& s) { s.speedPulseTotal.store(0); },
         {kM, static_cast<float>(2 * kM), static_cast<float>(3 * kM)}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeasurementStore store;
        store.speedPulseTotal.store(1'000'000);
        store.distanceMetres.store(static_cast<float>(1'000'000 * static_cast<double>(kM)));
        MonitorState state = monitorStartState(store);
        FakeClock clock;
        c.beforePulse(store);
        std::vector<float> seen;
        for (int pulse = 0; pulse < 3; ++pulse) {
            monitorStep(state, 0, store, clock, nullptr);
            monitorStep(state, kCts, store, clock, nullptr);
            if (pulse == c.afterWhich)
                c.afterPulse(store);
            seen.push_back(store.distanceMetres.load());
        }
        EXPECT_EQ(seen, c.distances);
        for (float d : seen)
            EXPECT_LE(d, 3 * kM + 0.001f);
    }
}

}  // namespace

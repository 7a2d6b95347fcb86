#include "acquisition/monitor_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "acquisition/measurement_store.h"
#include "support/eventually.h"
#include "fake_clock.h"
#include "scripted_line_device.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kCts = ModemLine::Cts;
constexpr uint32_t kDsr = ModemLine::Dsr;

using testwait::eventually;

// A monitor thread is never stopped, so whatever a resumed one uses must live to the end of the
// process: each thread test builds its world on the heap and leaves it there.
struct World {
    MeasurementStore store;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ScriptedOpener> opener = std::make_shared<ScriptedOpener>();
    std::shared_ptr<LineScript> port = std::make_shared<LineScript>();
    TMyThread thread;
    SerialLineMonitor monitor{store, clock, opener, thread};
    std::atomic<int> notices{0};

    World() { opener->add("/dev/ttyS0", port); }
    static World& make();
};

// Plain static storage, so leak checkers see every world as still reachable at exit.
World* g_worlds[8];
int g_worldCount = 0;

World& World::make()
{
    World* w = new World;
    g_worlds[g_worldCount++ % 8] = w;
    return *w;
}

// Both starts count the same: the service tool's OpenPort opens on its own thread, the dashboard's
// startMonitoring leaves the open to the monitor thread. Either way the device's first read counts
// from the start state (a line already on is a rising edge), and the device is taken as read before
// any read, since a quiet line on a parked car is no fault.
TEST(MonitorThread, ResumedWithTheDeviceCountsWhatItShows)
{
    for (const bool onMonitorThread : {false, true}) {
        SCOPED_TRACE(onMonitorThread ? "startMonitoring" : "OpenPort");
        World& w = World::make();
        w.store.fuelLitres.store(12.34f);  // as the settings load gave it
        w.clock->frequency = 2'000'000;
        w.monitor.setInjectorNotice([&w] { w.notices.fetch_add(1); });
        EXPECT_FALSE(w.thread.resumed());

        if (onMonitorThread)
            w.monitor.startMonitoring("/dev/ttyS0");
        else
            ASSERT_TRUE(w.monitor.OpenPort("/dev/ttyS0"));
        EXPECT_TRUE(w.thread.resumed());
        EXPECT_EQ(w.store.counterFrequency.load(), 2'000'000);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(w.port->mutex);
            return w.port->waits == 1 && w.port->waitMask == static_cast<int>(kCts | kDsr);
        }));
        EXPECT_EQ(w.monitor.health().snapshot().state, LineHealth::State::Reading);
        for (const std::thread::id on : w.opener->askedOn())
            EXPECT_EQ(on != std::this_thread::get_id(), onMonitorThread);

        for (uint32_t status : {kCts, 0u, kCts | kDsr, 0u, kCts})
            w.port->push(status);
        ASSERT_TRUE(eventually([&] { return w.store.speedPulseTotal.load() == 3 && w.notices.load() == 1; }));
        EXPECT_EQ(w.store.injectorPulseCount.load(), 1);
        // The loaded fuel total survives the monitor's start; the one opening adds to it.
        EXPECT_GE(w.store.fuelLitres.load(), 12.34f);
        EXPECT_LT(w.store.fuelLitres.load(), 12.35f);
    }
}

TEST(MonitorThread, NothingCountsWhenTheDeviceDoesNotOpen)
{
    World& w = World::make();
    w.store.fuelLitres.store(12.34f);
    w.port->push(kCts);  // lines the thread would see, were it running

    EXPECT_FALSE(w.monitor.OpenPort("/dev/ttyUSB7"));
    EXPECT_FALSE(w.monitor.OpenPort(""));
    EXPECT_FALSE(w.thread.resumed());
    EXPECT_EQ(w.store.counterFrequency.load(), 0);

    // The frequency refresh runs all the same.
    w.clock->frequency = 3'579'545;
    w.monitor.refreshCounterFrequency();
    EXPECT_EQ(w.store.counterFrequency.load(), 3'579'545);

    // A resumed thread with the same script counts at once; this one never touched it.
    World& control = World::make();
    control.port->push(kCts);
    ASSERT_TRUE(control.monitor.OpenPort("/dev/ttyS0"));
    ASSERT_TRUE(eventually([&] { return control.store.speedPulseTotal.load() == 1; }));
    {
        std::lock_guard lock(w.port->mutex);
        EXPECT_EQ(w.port->waits + w.port->reads, 0);
    }
    EXPECT_EQ(w.store.speedPulseTotal.load(), 0);
    EXPECT_EQ(w.store.fuelLitres.load(), 12.34f);
}

TEST(MonitorThread, OnlyTheFirstResumeStartsABody)
{
    World& w = World::make();
    ASSERT_TRUE(w.monitor.OpenPort("/dev/ttyS0"));
    auto second = std::make_unique<MonitorLoop>(w.store, w.clock, w.opener, "/dev/ttyS0", nullptr, nullptr);
    EXPECT_FALSE(w.thread.Resume(std::move(second)));
}

// The loop driven pass by pass, with pauses recorded instead of slept.
struct LoopRig {
    MeasurementStore store;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ScriptedOpener> opener = std::make_shared<ScriptedOpener>();
    std::shared_ptr<LineScript> port = std::make_shared<LineScript>();
    std::vector<std::chrono::milliseconds> pauses;
    MonitorLoop loop;

    LoopRig()
        : loop(store, clock, opener, "/dev/ttyUSB0", std::make_unique<ScriptedLineDevice>(port), nullptr,
               [this](std::chrono::milliseconds d) { pauses.push_back(d); })
    {
        opener->add("/dev/ttyUSB0", port);
    }
};

TEST(MonitorLoopFailures, ADeviceThatKeepsFailingIsPausedAndReopenedUntilItComesBack)
{
    LoopRig r;
    r.port->push(kCts);
    r.loop.pass();
    ASSERT_EQ(r.store.speedPulseTotal.load(), 1);

    // The adapter resets: every wait and read now fails at once.
    r.port->setGone(true);
    r.opener->setRefusing(true);
    for (int i = 0; i < 50; ++i)
        r.loop.pass();
    // The first few failures are retried at once, every later one pauses: 50 passes cannot
    // spin, they take 48 pauses (about 41 s on the real clock): the short one after each failed
    // read up to the tenth, then the wait for the next open, once a second.
    ASSERT_EQ(r.pauses.size(), 48u);
    for (size_t i = 0; i < r.pauses.size(); ++i)
        EXPECT_EQ(r.pauses[i], i < 8 ? MonitorLoop::kFailurePause : MonitorLoop::kOpenInterval) << i;
    // It tried to reopen the same name, at the tenth failure and once after each pause since.
    const auto asked = r.opener->asked();
    EXPECT_EQ(asked.size(), 41u);
    for (const auto& name : asked)
        EXPECT_EQ(name, "/dev/ttyUSB0");
    EXPECT_FALSE(r.loop.hasDevice());

    // It comes back, CTS high: counting resumes on the reopened device.
    r.port->setGone(false);
    r.opener->setRefusing(false);
    r.port->push(0);
    r.port->push(kCts);
    while (!r.loop.hasDevice())
        r.loop.pass();
    {
        std::lock_guard lock(r.port->mutex);
        EXPECT_EQ(r.port->waitMask, static_cast<int>(kCts | kDsr));
    }
    r.loop.pass();
    r.loop.pass();
    EXPECT_EQ(r.store.speedPulseTotal.load(), 2);
}

// However the device went (gone for good, back but unreadable, never there), the loop opens its name
// once a second of its own clock and no more often, and never gives up: each open and close of a
// UART that hangs up on close toggles its DTR and RTS, and an adapter that is gone is not back in
// 100 ms. Pauses move the clock as they would take time.
TEST(MonitorLoopFailures, ALostDeviceIsOpenedAgainOnceASecond)
{
    struct TimedOpener : LineDeviceOpener {
        FakeClock* clock = nullptr;
        std::shared_ptr<LineScript> script;  // what an open gives; none: nothing opens
        std::vector<uint32_t> at;            // the clock's tick at each open
        std::unique_ptr<LineDevice> open(const std::string&) override
        {
            at.push_back(clock->tick.load());
            return script ? std::make_unique<ScriptedLineDevice>(script) : nullptr;
        }
    };
    const struct {
        const char* what;
        bool handedOver;  // a device that opened at start, then fails
        bool reopens;     // the name opens again, a device whose reads fail
    } cases[] = {
        {"gone, and its name opens nothing", true, false},
        {"its name opens a device whose reads fail", true, true},
        {"its name never opened", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MeasurementStore store;
        auto clock = std::make_shared<FakeClock>();
        auto gone = std::make_shared<LineScript>();
        gone->setGone(true);
        auto opener = std::make_shared<TimedOpener>();
        opener->clock = clock.get();
        opener->script = c.reopens ? gone : nullptr;
        MonitorLoop loop(store, clock, opener, "/dev/ttyUSB0",
                         c.handedOver ? std::make_unique<ScriptedLineDevice>(gone) : nullptr, nullptr,
                         [&clock](std::chrono::milliseconds d) {
                             clock->tick += static_cast<uint32_t>(d.count());
                             clock->count += d.count() * 1'000'000;
                         });
        for (int passes = 0; clock->tick.load() < 10'000 && passes < 100'000; ++passes)
            loop.pass();
        ASSERT_GE(clock->tick.load(), 10'000u) << "the loop spins without pausing";
        EXPECT_GE(opener->at.size(), 9u) << "it stopped trying";
        std::vector<int> perSecond(11, 0);
        for (uint32_t tick : opener->at)
            ++perSecond[std::min<uint32_t>(tick / 1000, 10)];
        EXPECT_LE(*std::max_element(perSecond.begin(), perSecond.end()), 1)
            << "opens in each simulated second: " << testing::PrintToString(perSecond);
        uint32_t closest = UINT32_MAX;
        for (size_t i = 1; i < opener->at.size(); ++i)
            closest = std::min(closest, opener->at[i] - opener->at[i - 1]);
        EXPECT_GE(closest, 1000u) << "ms between two opens";
    }
}

TEST(MonitorLoopFailures, OccasionalFailedReadsChangeNothingAndDoNotPause)
{
    LoopRig r;
    for (std::optional<uint32_t> step : {std::optional<uint32_t>(kCts), std::optional<uint32_t>(), std::optional<uint32_t>(),
                                         std::optional<uint32_t>(0u), std::optional<uint32_t>(), std::optional<uint32_t>(kCts)})
        r.port->push(step);
    r.loop.pass();
    r.loop.pass();
    r.loop.pass();
    EXPECT_EQ(r.loop.consecutiveFailures(), 2);
    EXPECT_EQ(lineStateWord(r.loop.state().currentWord), "1000");
    for (int i = 0; i < 3; ++i)
        r.loop.pass();
    EXPECT_EQ(r.store.speedPulseTotal.load(), 2);
    EXPECT_TRUE(r.pauses.empty());
    EXPECT_TRUE(r.opener->asked().empty());
}

// What the loop tells the line's health, pass by pass: a moment's failed read is nothing, a few in
// a row are lines that cannot be read, a reopen that finds nothing is a device that is not there,
// and the first good read after any of it is the device read again. Each change is said once.
TEST(MonitorLoopHealth, TheHealthFollowsTheReadsAndEachChangeIsSaidOnce)
{
    LoopRig r;
    auto health = std::make_shared<LineHealth>();
    r.loop.setHealth(health);
    using State = LineHealth::State;
    testing::internal::CaptureStderr();
    r.port->push(kCts);
    r.loop.pass();
    EXPECT_EQ(health->snapshot().state, State::Reading);
    EXPECT_TRUE(health->snapshot().everOpened);

    r.port->push(std::nullopt);
    r.port->push(std::nullopt);
    r.loop.pass();
    r.loop.pass();
    EXPECT_EQ(health->snapshot().state, State::Reading) << "two failed reads are a moment's trouble";
    r.port->setGone(true);
    r.loop.pass();
    EXPECT_EQ(health->snapshot().state, State::ReadFailing);
    EXPECT_EQ(health->snapshot().reason, "its status reads fail");  // the scripted device gives no reason

    r.opener->setRefusing(true);
    for (int i = 0; i < 20; ++i)
        r.loop.pass();
    EXPECT_EQ(health->snapshot().state, State::NoDevice);
    EXPECT_EQ(health->snapshot().reason, "nothing opens under that name");

    r.opener->setRefusing(false);
    r.port->setGone(false);
    r.port->push(0);
    while (!r.loop.hasDevice())
        r.loop.pass();
    r.loop.pass();
    EXPECT_EQ(health->snapshot().state, State::Reading);
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string expected =
        "varnok: line device \"/dev/ttyUSB0\" is open but its modem lines cannot be read: its status reads fail; "
        "nothing is counted until they can (it is closed and opened again, once a second, while they cannot)\n"
        "varnok: line device \"/dev/ttyUSB0\" is not open: nothing opens under that name; nothing is counted until "
        "it opens (tried again every second)\n"
        "varnok: line device \"/dev/ttyUSB0\" is read again\n";
    EXPECT_EQ(said, expected);
}

// Fails every wait and read until the loop has closed the device and opened the name again.
void dropOutAndReopen(LoopRig& r)
{
    r.port->setGone(true);
    for (int i = 0; i < MonitorLoop::kFailuresBeforeReopen; ++i)
        r.loop.pass();
    r.port->setGone(false);
    ASSERT_TRUE(r.loop.hasDevice());
    ASSERT_EQ(r.opener->asked().size(), 1u);
}

TEST(MonitorLoopReopen, AnOutageAddsNoFuelAndNoStaleWindow)
{
    LoopRig r;
    r.clock->frequency = 1'000'000'000;
    r.store.counterFrequency.store(1'000'000'000);
    r.store.engineRpm.store(3000.0f);
    // 100 km/h and an injection open when the device drops out.
    for (uint32_t t = 0; t < 500; t += 14) {
        r.port->push(kCts);
        r.port->push(0);
    }
    r.port->push(kDsr);
    while (!r.port->waitDrained(0ms))
        r.loop.pass();
    ASSERT_GT(r.store.speedWindowCount.load(), 30);
    ASSERT_EQ(r.store.injectorPulseCount.load(), 1);

    dropOutAndReopen(r);
    // Back 60 s later, injector closed: the first read is only a baseline.
    r.clock->count = 60'000'000'000;
    r.clock->tick = 60'000;
    r.port->push(0);
    r.loop.pass();
    EXPECT_EQ(r.store.fuelLitres.loadPrecise(), 0.0);
    EXPECT_EQ(r.store.injectorSecondsTotal.load(), 0.0);
    EXPECT_EQ(r.store.lastInjectorSeconds.load(), 0.0);
    EXPECT_EQ(r.store.speedWindowCount.load(), 0);
    // The next pulse opens a fresh window rather than closing the old one with a speed that
    // counts 60 s as one.
    r.clock->tick = 60'010;
    r.port->push(kCts | kDsr);
    r.loop.pass();
    EXPECT_EQ(r.store.speedWindowCount.load(), 1);
    EXPECT_EQ(r.store.speedKmh.load(), 0);
    EXPECT_EQ(r.loop.state().rpmWindowCount, 1);
    EXPECT_EQ(r.store.engineRpm.load(), 3000.0f);
}

TEST(MonitorLoopReopen, TheBaselineIsTheLinesAtThePlugInNotTheFirstChangeAfterIt)
{
    LoopRig r;
    r.port->push(0, EdgeCounts{0, 0});
    r.loop.pass();
    dropOutAndReopen(r);
    // Plugged back, the car standing: the lines as they stand, then the first pulse after it.
    r.port->push(0, EdgeCounts{0, 0});
    r.port->push(kCts, EdgeCounts{1, 0});
    r.port->push(0, EdgeCounts{2, 0});
    const int waitsBefore = r.port->waits;
    r.loop.pass();
    EXPECT_EQ(r.port->waits, waitsBefore) << "the baseline waited for a change, which it then swallowed";
    r.loop.pass();
    r.loop.pass();
    EXPECT_EQ(r.store.speedPulseTotal.load(), 1);
}

TEST(MonitorLoopReopen, OnlyTheSameDeviceIsTakenBack)
{
    LoopRig r;
    r.port->identity = "by-id usb-FTDI_A1";
    // The loop learns the identity from the device it was given.
    LoopRig& rig = r;
    MonitorLoop loop(rig.store, rig.clock, rig.opener, "/dev/ttyUSB0", std::make_unique<ScriptedLineDevice>(rig.port),
                     nullptr, [&rig](std::chrono::milliseconds d) { rig.pauses.push_back(d); });

    // Unplugged; another adapter comes up under the same name.
    auto stranger = std::make_shared<LineScript>();
    stranger->identity = "by-id usb-Prolific_B2";
    stranger->push(kCts);
    r.port->setGone(true);
    r.opener->replace("/dev/ttyUSB0", stranger);
    for (int i = 0; i < 30; ++i)
        loop.pass();
    EXPECT_FALSE(loop.hasDevice());
    EXPECT_GT(r.opener->asked().size(), 10u);
    {
        std::lock_guard lock(stranger->mutex);
        EXPECT_EQ(stranger->reads + stranger->waits, 0);
        EXPECT_EQ(stranger->waitMask, -1);
    }
    EXPECT_EQ(r.store.speedPulseTotal.load(), 0);

    // Ours comes back, under the same name.
    r.port->setGone(false);
    r.opener->replace("/dev/ttyUSB0", r.port);
    while (!loop.hasDevice())
        loop.pass();
    r.port->push(0);
    r.port->push(kCts);
    loop.pass();
    loop.pass();
    EXPECT_EQ(r.store.speedPulseTotal.load(), 1);
}

TEST(MonitorLoopFailures, WaitsThatFailAtOnceArePausedWhileTheReadsGoOn)
{
    LoopRig r;
    {
        std::lock_guard lock(r.port->mutex);
        r.port->waitsFail = true;
        r.port->heldLines = kCts;
    }
    for (int i = 0; i < 50; ++i)
        r.loop.pass();
    // As with failed reads: the first few go at once, every later one pauses.
    EXPECT_EQ(r.pauses.size(), 48u);
    EXPECT_EQ(r.loop.consecutiveFailedWaits(), 50);
    // The reads still count: the loop polls the lines instead of spinning, and keeps the device.
    EXPECT_EQ(r.store.speedPulseTotal.load(), 1);
    EXPECT_TRUE(r.opener->asked().empty());

    // One wait that works again ends the pausing.
    {
        std::lock_guard lock(r.port->mutex);
        r.port->waitsFail = false;
    }
    r.port->push(0);
    r.loop.pass();
    EXPECT_EQ(r.pauses.size(), 48u);
    EXPECT_EQ(r.loop.consecutiveFailedWaits(), 0);
}

TEST(MonitorLoopEdgeCounters, PulsesTheCountersShowBetweenReadsAreCounted)
{
    LoopRig r;
    r.port->push(kCts, EdgeCounts{1, 0});
    r.port->push(0, EdgeCounts{6, 0});  // two whole pulses came and went between the reads
    r.port->push(kCts, EdgeCounts{7, 0});
    for (int i = 0; i < 3; ++i)
        r.loop.pass();
    EXPECT_EQ(r.store.speedPulseTotal.load(), 4);
    EXPECT_EQ(r.store.distanceMetres.load(), static_cast<float>(4 * 0.39174208f));
}

}  // namespace

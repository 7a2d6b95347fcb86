#include "acquisition/monitor_thread.h"

#include <gtest/gtest.h>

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

TEST(MonitorThread, ResumedByOpenPortCountsWhatTheDeviceShows)
{
    World& w = World::make();
    w.store.fuelLitres.store(12.34f);  // as the settings load gave it
    w.clock->frequency = 2'000'000;
    w.monitor.setInjectorNotice([&w] { w.notices.fetch_add(1); });
    EXPECT_FALSE(w.thread.resumed());

    ASSERT_TRUE(w.monitor.OpenPort("/dev/ttyS0"));
    EXPECT_TRUE(w.thread.resumed());
    EXPECT_EQ(w.store.counterFrequency.load(), 2'000'000);
    {
        std::lock_guard lock(w.port->mutex);
        EXPECT_EQ(w.port->waitMask, static_cast<int>(kCts | kDsr));
    }

    for (uint32_t status : {kCts, 0u, kCts | kDsr, 0u, kCts})
        w.port->push(status);
    ASSERT_TRUE(eventually([&] { return w.store.speedPulseTotal.load() == 3 && w.notices.load() == 1; }));
    EXPECT_EQ(w.store.injectorPulseCount.load(), 1);
    // The loaded fuel total survives the monitor's start; the one opening adds to it.
    EXPECT_GE(w.store.fuelLitres.load(), 12.34f);
    EXPECT_LT(w.store.fuelLitres.load(), 12.35f);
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
    // spin, they take 48 pauses (about 5 s on the real clock).
    EXPECT_EQ(r.pauses.size(), 48u);
    for (auto d : r.pauses)
        EXPECT_EQ(d, MonitorLoop::kFailurePause);
    // It tried to reopen the same name, once per pause after the first ten failures.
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
        "nothing is counted until they can\n"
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

// The simulated vehicle's drive, played in schedule time (no sleeping) through the real monitor
// step with a clock that follows the schedule.
#include "acquisition/simulated_vehicle.h"

#include <gtest/gtest.h>

#include <cmath>

#include "acquisition/measurement_store.h"
#include "acquisition/monitor_step.h"
#include "fake_clock.h"

namespace {

constexpr float kMetresPerPulse = 0.39174208f;
constexpr double kLitresPerSecond = 0.02455;

// Reads the lines at every scheduled change, as a monitor that never falls behind would.
struct Playback {
    VehicleSchedule schedule;
    MeasurementStore store;
    FakeClock clock;
    MonitorState state;
    double minOpen = 1, maxOpen = 0;
    int32_t maxKmh = 0;
    float maxRpm = 0;

    explicit Playback(DriveProfile profile) : schedule(profile, kMetresPerPulse, kLitresPerSecond)
    {
        store.counterFrequency.store(1'000'000'000);
    }

    void playUntil(double seconds)
    {
        while (schedule.nextEventTime() <= seconds) {
            const double t = schedule.nextEventTime();
            const uint32_t lines = schedule.advanceTo(t);
            clock.tick = static_cast<uint32_t>(std::llround(t * 1000));
            clock.count = std::llround(t * 1e9);
            monitorStep(state, lines, store, clock, {});
            maxKmh = std::max(maxKmh, store.speedKmh.load());
            maxRpm = std::max(maxRpm, store.engineRpm.load());
            if (!(lines & ModemLine::Dsr) && store.injectorPulseCount.load() > 0) {
                minOpen = std::min(minOpen, store.lastInjectorSeconds.load());
                maxOpen = std::max(maxOpen, store.lastInjectorSeconds.load());
            }
        }
    }
};

TEST(SimulatedVehicle, StressProfileReaches250KmhAnd8000RpmAndLosesNothing)
{
    Playback p(DriveProfile::Stress);
    p.playUntil(60);
    const EmittedEdges& e = p.schedule.emitted();
    EXPECT_EQ(p.store.speedPulseTotal.load(), e.speedPulses);
    EXPECT_EQ(p.store.injectorPulseCount.load(), e.injectorOpenings);
    // 250 km/h at 0.39174208 m: 177.3 pulses a second. A window counts the pulses of its first
    // 1000 ms including the opening one, so 178 of them and 251 km/h.
    EXPECT_EQ(p.maxKmh, 251);
    EXPECT_EQ(p.store.speedKmh.load(), 251);
    // 8000 rpm: an opening every 15 ms, 67 of them in a window's first second (8040 rpm).
    EXPECT_EQ(p.store.engineRpm.load(), 8040.0f);
    EXPECT_EQ(p.maxRpm, 8040.0f);
    EXPECT_GE(p.minOpen, 0.002 - 1e-9);
    EXPECT_LE(p.maxOpen, 0.015 + 1e-9);
    // The monitor's fuel is the drive's own, at the loaded calibration.
    EXPECT_NEAR(p.store.injectorSecondsTotal.load(), e.injectorSeconds, 1e-6);
    EXPECT_NEAR(p.store.fuelLitres.loadPrecise(), e.injectorSeconds * kLitresPerSecond, 1e-6);
}

TEST(SimulatedVehicle, TownDriveIdlesMovesBrakesAndTakesTheHighway)
{
    VehicleSchedule s(DriveProfile::Town, kMetresPerPulse, kLitresPerSecond);
    EXPECT_EQ(s.speedKmhAt(5), 0.0);
    EXPECT_EQ(s.rpmAt(5), 800.0);
    EXPECT_NEAR(s.speedKmhAt(30), 50.0, 1e-9);
    EXPECT_NEAR(s.speedKmhAt(160), 110.0, 1e-9);
    // Braking cuts the fuel to the shortest opening; accelerating opens longer than cruising.
    EXPECT_EQ(s.openSecondsAt(50), 0.002);
    EXPECT_GT(s.openSecondsAt(20), s.openSecondsAt(30));

    Playback p(DriveProfile::Town);
    p.playUntil(300);
    EXPECT_GE(p.minOpen, 0.002 - 1e-9);
    EXPECT_LE(p.maxOpen, 0.015 + 1e-9);
    EXPECT_GE(p.maxKmh, 129);
    EXPECT_LE(p.maxKmh, 131);
    // Every opening's fuel reached the total (open times differ from the plan only by the
    // nanosecond rounding of this test's counter).
    EXPECT_NEAR(p.store.fuelLitres.loadPrecise() / (p.schedule.emitted().injectorSeconds * kLitresPerSecond), 1.0,
                1e-6);
    // Fuel over the drive is a plausible car's: a few litres per 100 km.
    const double km = p.store.distanceMetres.load() / 1000.0;
    const double per100 = p.store.fuelLitres.loadPrecise() / km * 100.0;
    EXPECT_GT(per100, 3.0);
    EXPECT_LT(per100, 15.0);
}

TEST(SimulatedVehicle, ABadCalibrationCannotMakeTheLinesRunAway)
{
    for (float metres : {0.0f, -1.0f, NAN, 1e-30f}) {
        VehicleSchedule s(DriveProfile::Stress, metres, 0.0);
        s.advanceTo(20);
        EXPECT_LE(s.emitted().speedPulses, 20 * 1000);  // at most one pulse a millisecond
        EXPECT_GT(s.emitted().injectorOpenings, 0);
    }
}

TEST(SimulatedVehicle, RealTimeDeviceWaitsForItsNextChange)
{
    SimulatedVehicle sim(DriveProfile::Stress, kMetresPerPulse, kLitresPerSecond);
    ASSERT_TRUE(sim.readStatus().has_value());
    ASSERT_TRUE(sim.edgeCounts().has_value());
    EdgeCounts last = *sim.edgeCounts();
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(sim.waitForChange());
        ASSERT_TRUE(sim.readStatus().has_value());
        // Each wait ends only once a line has changed since the last read. The counters show it
        // even when a busy machine wakes this thread after the line has changed back.
        const EdgeCounts now = *sim.edgeCounts();
        EXPECT_GT(now.cts + now.dsr, last.cts + last.dsr);
        last = now;
    }
    // Standing at first: the first injections open 10 ms in and every 150 ms after.
    EXPECT_GE(sim.emitted().injectorOpenings, 5);
}

// Metres driven up to `seconds`, integrated from the speed plan alone. Every phase of a plan lasts
// whole seconds and its speed is linear within it, so the trapezoid rule on a millisecond grid is
// exact up to rounding.
double integratedMetres(const VehicleSchedule& s, double seconds)
{
    double metres = 0;
    const long steps = std::lround(seconds * 1000);
    for (long i = 0; i < steps; ++i)
        metres += (s.speedKmhAt(i * 0.001) + s.speedKmhAt((i + 1) * 0.001)) / 2 / 3.6 * 0.001;
    return metres;
}

TEST(SimulatedVehicle, EmittedPulsesAreExactlyTheDistanceDriven)
{
    struct Case {
        DriveProfile profile;
        float metresPerPulse;
        double seconds;
    };
    // The whole town loop (pulling away, braking, highway), the run-up to 250 km/h, a coarse
    // and a fine sensor.
    for (const Case c : {Case{DriveProfile::Town, kMetresPerPulse, 275}, Case{DriveProfile::Stress, kMetresPerPulse, 12},
                         Case{DriveProfile::Highway, 1.7f, 190}, Case{DriveProfile::Town, 0.05f, 100}}) {
        SCOPED_TRACE(c.seconds);
        VehicleSchedule s(c.profile, c.metresPerPulse, kLitresPerSecond);
        s.advanceTo(c.seconds);
        const double metres = integratedMetres(s, c.seconds);
        EXPECT_NEAR(s.distanceAt(c.seconds), metres, 1e-6 * metres);
        // The pulse that rises exactly at the end may or may not have been played yet.
        const double pulses = metres / static_cast<double>(c.metresPerPulse);
        EXPECT_GE(static_cast<double>(s.emitted().speedPulses), std::floor(pulses) - 1) << pulses;
        EXPECT_LE(static_cast<double>(s.emitted().speedPulses), std::floor(pulses)) << pulses;
    }
}

TEST(SimulatedVehicle, EdgeCountersCountEveryChangeOfEachLine)
{
    // Reading late, as a busy monitor would: the counters still show each edge.
    VehicleSchedule s(DriveProfile::Stress, kMetresPerPulse, kLitresPerSecond);
    s.advanceTo(30);
    const EdgeCounts counts = s.edgeCounts();
    const EmittedEdges& e = s.emitted();
    EXPECT_EQ(counts.cts, e.speedPulses * 2 - ((s.lines() & ModemLine::Cts) ? 1 : 0));
    EXPECT_EQ(counts.dsr, e.injectorOpenings + e.injectorClosings);
}

TEST(SimulatedVehicle, AMonitorReadingOnlyNowAndThenStillCountsEveryPulse)
{
    // Reads every 20 ms, far slower than the pulses at 250 km/h: the counters carry the rest.
    VehicleSchedule s(DriveProfile::Stress, kMetresPerPulse, kLitresPerSecond);
    MeasurementStore store;
    store.counterFrequency.store(1'000'000'000);
    store.lastInjectorSeconds.store(0.004);
    FakeClock clock;
    MonitorState state;
    for (double t = 0; t < 60; t += 0.020) {
        const uint32_t lines = s.advanceTo(t);
        clock.tick = static_cast<uint32_t>(std::llround(t * 1000));
        clock.count = std::llround(t * 1e9);
        monitorStepCounted(state, lines, s.edgeCounts(), store, clock, {});
    }
    EXPECT_EQ(store.speedPulseTotal.load(), s.emitted().speedPulses);
    EXPECT_EQ(store.injectorPulseCount.load(), s.emitted().injectorOpenings);
    EXPECT_GT(store.estimatedInjectorOpenings.load(), 0);
}

}  // namespace

namespace {

// The car that parks: a short drive, then the engine off for good, both lines low and silent.
TEST(SimulatedVehicle, ParkProfileDrivesThenStandsWithTheEngineOff)
{
    Playback p(DriveProfile::Park);
    p.playUntil(3600);
    const EmittedEdges& e = p.schedule.emitted();
    EXPECT_GT(e.speedPulses, 80);  // about 42 m
    EXPECT_LT(e.speedPulses, 130);
    EXPECT_GT(e.injectorOpenings, 50);
    EXPECT_EQ(e.injectorOpenings, e.injectorClosings);
    EXPECT_EQ(p.store.speedPulseTotal.load(), e.speedPulses);
    EXPECT_EQ(p.store.distanceMetres.load(), static_cast<float>(e.speedPulses * static_cast<double>(kMetresPerPulse)));
    EXPECT_GE(p.maxKmh, 25);
    EXPECT_EQ(p.schedule.lines() & (ModemLine::Cts | ModemLine::Dsr), 0u);
    EXPECT_FALSE(std::isfinite(p.schedule.nextEventTime()));
    const int64_t changes = p.schedule.changes();
    p.schedule.advanceTo(7200);
    EXPECT_EQ(p.schedule.changes(), changes);
    EXPECT_EQ(driveProfileFromName("park"), DriveProfile::Park);
}

}  // namespace

TEST(SimulatedVehicle, ADriveOfAGivenLengthEmitsWhatTheEndlessOneDidByThenAndNothingMore)
{
    for (const DriveProfile profile : {DriveProfile::Town, DriveProfile::Stress}) {
        for (const double length : {0.5, 30.0, 75.25}) {
            SCOPED_TRACE(length);
            VehicleSchedule endless(profile, kMetresPerPulse, kLitresPerSecond);
            VehicleSchedule ended(profile, kMetresPerPulse, kLitresPerSecond, length);
            const uint32_t linesAtEnd = endless.advanceTo(length);
            EXPECT_EQ(ended.advanceTo(length + 1000), linesAtEnd);
            EXPECT_EQ(ended.emitted().speedPulses, endless.emitted().speedPulses);
            EXPECT_EQ(ended.emitted().injectorOpenings, endless.emitted().injectorOpenings);
            EXPECT_EQ(ended.emitted().injectorClosings, endless.emitted().injectorClosings);
            EXPECT_EQ(ended.emitted().injectorSeconds, endless.emitted().injectorSeconds);
            EXPECT_EQ(ended.changes(), endless.changes());
            EXPECT_GT(ended.changes(), 0);
            EXPECT_TRUE(std::isinf(ended.nextEventTime()));
            EXPECT_LE(endless.nextEventTime() - length, 1.0) << "the endless drive goes on";
        }
    }
}

TEST(SimulatedVehicle, PortNamesGiveTheProfileAndTheLength)
{
    struct Case {
        const char* name;
        std::optional<DriveProfile> profile;
        double seconds;
    };
    for (const Case c : {Case{"", DriveProfile::Town, HUGE_VAL}, Case{"stress", DriveProfile::Stress, HUGE_VAL},
                         Case{"highway:90", DriveProfile::Highway, 90}, Case{"stress:0.25", DriveProfile::Stress, 0.25},
                         Case{":12", DriveProfile::Town, 12},  // the default profile, with a length
                         Case{"stress:", std::nullopt, 0}, Case{"stress:0", std::nullopt, 0},
                         Case{"stress:-1", std::nullopt, 0}, Case{"stress:1e999", std::nullopt, 0},
                         Case{"stress:12 ", std::nullopt, 0}, Case{"stress: 12", std::nullopt, 0},
                         Case{"stress:12,5", std::nullopt, 0}, Case{"stress:12:5", std::nullopt, 0},
                         Case{"stress:inf", std::nullopt, 0}, Case{"stress:nan", std::nullopt, 0},
                         Case{"moon:12", std::nullopt, 0}}) {
        SCOPED_TRACE(c.name);
        const std::optional<SimulatedDrive> drive = simulatedDriveFromName(c.name);
        ASSERT_EQ(drive.has_value(), c.profile.has_value());
        if (drive) {
            EXPECT_EQ(drive->profile, *c.profile);
            EXPECT_EQ(drive->seconds, c.seconds);
        }
    }
}

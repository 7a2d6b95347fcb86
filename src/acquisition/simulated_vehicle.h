// The simulated vehicle: a line device that plays a drive in real time, so the dashboard runs with
// no car and benchmarks have a load source. CTS carries speed pulses of the loaded metresPerPulse,
// DSR one injection per two engine revolutions with open times of 2 to 15 ms, whose fuel at the
// loaded litresPerSecond follows a plausible consumption.
//
// Threads: VehicleSchedule is pure and single-threaded. SimulatedVehicle is used by the monitor
// thread alone, except emitted(), which any thread may read.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/line_device.h"

// The speed pulses are those of a sensor on the wheel: one each time the distance driven reaches
// the next multiple of the calibration, so the emitted distance is exact, accelerating or not.
//
// town:    idle, town traffic, braking to a stop, a stretch of highway at 110-130 km/h.
// highway: up to 130 km/h, then flat out to 250 km/h and 8000 rpm, then braking.
// stress:  250 km/h and 8000 rpm held for ten minutes after a short run-up.
// park:    a short drive through the car park (up to 30 km/h, about 10 s), then the engine is
//          switched off: no edge on either line ever after. It does not loop.
enum class DriveProfile { Town, Highway, Stress, Park };

// "" and "town" give Town, "highway", "stress" and "park" their profiles; unknown names give nothing.
std::optional<DriveProfile> driveProfileFromName(const std::string& name);

// What follows "sim:" in a port name: "<profile>" plays for ever; "<profile>:<seconds>" plays that
// many seconds and then leaves the lines as they are, so whoever compares a run's counts with what
// the drive emitted (a soak, a benchmark) can do it once the counts no longer move.
struct SimulatedDrive {
    DriveProfile profile = DriveProfile::Town;
    double seconds = HUGE_VAL;
};
// Nothing for an unknown profile or a length that is not a positive number.
std::optional<SimulatedDrive> simulatedDriveFromName(const std::string& name);

struct EmittedEdges {
    int64_t speedPulses = 0;        // CTS rising edges
    int64_t injectorOpenings = 0;   // DSR rising edges
    int64_t injectorClosings = 0;   // DSR falling edges
    double injectorSeconds = 0;     // summed open time of the closed injections
};

// The drive as a function of time: lines, speed and engine speed at any moment since the start.
class VehicleSchedule {
public:
    // Nothing happens on the lines after `endSeconds`.
    VehicleSchedule(DriveProfile profile, float metresPerPulse, double litresPerSecond, double endSeconds = HUGE_VAL);

    // Plays every line change up to `seconds` (never backwards) and returns the status bits then.
    uint32_t advanceTo(double seconds);
    // When the next scheduled event falls (a line change, or a look at a standing car); HUGE_VAL
    // once the drive has ended.
    double nextEventTime() const;
    uint32_t lines() const { return lines_; }
    const EmittedEdges& emitted() const { return emitted_; }
    // Line changes so far, any line, either direction.
    int64_t changes() const { return changes_; }
    // Changes of CTS and of DSR so far, as a driver's interrupt counters would show them.
    EdgeCounts edgeCounts() const { return counts_; }

    double speedKmhAt(double seconds) const;
    // Metres driven since the start; a speed pulse rises each time this reaches a multiple of
    // the calibration, so the pulses are exactly the distance driven.
    double distanceAt(double seconds) const;
    // The first moment at which distanceAt reaches `metres`.
    double timeAtDistance(double metres) const;
    double rpmAt(double seconds) const;
    // Open time the injector is given for an injection starting at `seconds`.
    double openSecondsAt(double seconds) const;

private:
    struct Phase {
        double seconds;
        double targetKmh;
    };
    // Where the plan stands at `seconds`: the phase's start and target speed, its length and how
    // far into it.
    struct PhasePoint {
        double fromKmh;
        double toKmh;
        double length;
        double into;
    };
    PhasePoint phaseAt(double seconds) const;
    void speedEvent(double at);
    void injectorEvent(double at);
    double accelerationAt(double seconds) const;  // m/s^2

    std::vector<Phase> plan_;
    // From this moment on the engine is off and the car stands: no more events. Never for the
    // profiles that loop.
    double engineOffAt_ = HUGE_VAL;
    std::vector<double> phaseMetres_;  // distance driven in each phase
    double planSeconds_ = 0;
    double planMetres_ = 0;
    double metresPerPulse_;
    double litresPerSecond_;
    double endSeconds_;
    uint32_t lines_ = 0;
    double nextSpeedEvent_ = 0;
    double nextInjectorEvent_ = 0;
    double nextSpeedRise_ = 0;
    double nextOpening_ = 0;
    double openSeconds_ = 0;
    double now_ = 0;
    int64_t changes_ = 0;
    EdgeCounts counts_;
    EmittedEdges emitted_;
};

class SimulatedVehicle : public LineDevice {
public:
    SimulatedVehicle(DriveProfile profile, float metresPerPulse, double litresPerSecond, double endSeconds = HUGE_VAL);

    void setWaitMask(uint32_t lines) override;
    // Returns once CTS or DSR has changed since the last status read, sleeping until then (for
    // ever once the drive has ended, as on a parked car's port).
    bool waitForChange() override;
    std::optional<uint32_t> readStatus() override;
    // Every change of CTS and DSR, however short, up to the latest status read.
    std::optional<EdgeCounts> edgeCounts() const override { return countsAtLastRead_; }

    // What the drive has put on the lines so far, up to the latest wait or read.
    EmittedEdges emitted() const;

private:
    double elapsed();
    void publish();

    VehicleSchedule schedule_;
    std::chrono::steady_clock::time_point start_;
    bool started_ = false;
    int64_t changesAtLastRead_ = 0;
    EdgeCounts countsAtLastRead_;
    std::atomic<int64_t> speedPulses_{0};
    std::atomic<int64_t> injectorOpenings_{0};
    std::atomic<int64_t> injectorClosings_{0};
    std::atomic<double> injectorSeconds_{0};
};

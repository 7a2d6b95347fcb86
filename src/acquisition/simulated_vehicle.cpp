#include "acquisition/simulated_vehicle.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

namespace {

constexpr double kIdleRpm = 800.0;
constexpr double kMinOpenSeconds = 0.002;
constexpr double kMaxOpenSeconds = 0.015;
// Never more than this share of an injection period open, so DSR always drops between openings.
constexpr double kMaxDutyCycle = 0.8;
// The sensor cannot pulse faster than this, whatever the calibration says.
constexpr double kMinPulsePeriod = 0.001;

// Engine revolutions per minute for each km/h, by the gear used up to that speed. Top gear gives
// 8000 rpm at 250 km/h.
struct Gear {
    double upToKmh;
    double rpmPerKmh;
};
constexpr Gear kGears[] = {{25, 110}, {45, 65}, {70, 45}, {100, 36}, {1e9, 32}};

}  // namespace

std::optional<DriveProfile> driveProfileFromName(const std::string& name)
{
    if (name.empty() || name == "town")
        return DriveProfile::Town;
    if (name == "highway")
        return DriveProfile::Highway;
    if (name == "stress")
        return DriveProfile::Stress;
    if (name == "park")
        return DriveProfile::Park;
    return std::nullopt;
}

std::optional<SimulatedDrive> simulatedDriveFromName(const std::string& name)
{
    const size_t colon = name.find(':');
    const std::optional<DriveProfile> profile = driveProfileFromName(name.substr(0, colon));
    if (!profile)
        return std::nullopt;
    SimulatedDrive drive{*profile};
    if (colon == std::string::npos)
        return drive;
    // from_chars, not strtod: the port name is ours, written with a point whatever the locale the
    // toolkit has set by the time the port opens.
    const char* first = name.data() + colon + 1;
    const char* last = name.data() + name.size();
    double seconds = 0;
    const auto [end, error] = std::from_chars(first, last, seconds);
    if (first == last || error != std::errc() || end != last || !(seconds > 0) || !std::isfinite(seconds))
        return std::nullopt;
    drive.seconds = seconds;
    return drive;
}

VehicleSchedule::VehicleSchedule(DriveProfile profile, float metresPerPulse, double litresPerSecond,
                                 double endSeconds)
    // A calibration that is not a positive number (a bad settings file) would make pulses or
    // openings infinitely dense; the sensor's usual values stand in for it.
    : metresPerPulse_(metresPerPulse > 0 && std::isfinite(metresPerPulse) ? metresPerPulse : 0.39174208),
      litresPerSecond_(litresPerSecond > 0 && std::isfinite(litresPerSecond) ? litresPerSecond : 0.02455),
      endSeconds_(endSeconds)
{
    // Each phase runs linearly from the previous phase's speed to its own target; every plan ends
    // standing, where it begins, so it can loop.
    switch (profile) {
    case DriveProfile::Town:
        plan_ = {{15, 0},  {8, 50},   {25, 50},   {5, 0},   {8, 0},     {10, 60},  {20, 60},
                 {4, 30},  {10, 30},  {20, 110},  {60, 110}, {10, 130}, {40, 130}, {15, 0}};
        break;
    case DriveProfile::Highway:
        plan_ = {{5, 0}, {25, 130}, {60, 130}, {40, 250}, {30, 250}, {30, 0}};
        break;
    case DriveProfile::Stress:
        plan_ = {{2, 0}, {10, 250}, {600, 250}, {20, 0}};
        break;
    case DriveProfile::Park:
        plan_ = {{2, 0}, {3, 30}, {2, 30}, {3, 0}};
        break;
    }
    double from = plan_.back().targetKmh;
    for (const Phase& p : plan_) {
        planSeconds_ += p.seconds;
        // Speed runs linearly through the phase: its distance is the mean speed times its length.
        phaseMetres_.push_back((from + p.targetKmh) / 2 / 3.6 * p.seconds);
        planMetres_ += phaseMetres_.back();
        from = p.targetKmh;
    }
    if (profile == DriveProfile::Park)
        engineOffAt_ = planSeconds_;
    nextSpeedRise_ = std::max(timeAtDistance(metresPerPulse_), kMinPulsePeriod);
    nextSpeedEvent_ = nextSpeedRise_;
    nextInjectorEvent_ = 0.01;
}

double VehicleSchedule::distanceAt(double seconds) const
{
    seconds = std::max(seconds, 0.0);
    const double loops = std::floor(seconds / planSeconds_);
    double t = seconds - loops * planSeconds_;
    double metres = loops * planMetres_;
    double from = plan_.back().targetKmh;
    for (size_t i = 0; i < plan_.size(); ++i) {
        const Phase& p = plan_[i];
        if (t < p.seconds) {
            const double v0 = from / 3.6;
            const double v1 = p.targetKmh / 3.6;
            return metres + v0 * t + (v1 - v0) * t * t / (2 * p.seconds);
        }
        metres += phaseMetres_[i];
        t -= p.seconds;
        from = p.targetKmh;
    }
    return metres;
}

double VehicleSchedule::timeAtDistance(double metres) const
{
    if (!(planMetres_ > 0) || !std::isfinite(metres))
        return HUGE_VAL;
    const double loops = std::floor(metres / planMetres_);
    double rest = metres - loops * planMetres_;
    double t = loops * planSeconds_;
    double from = plan_.back().targetKmh;
    for (size_t i = 0; i < plan_.size(); ++i) {
        const Phase& p = plan_[i];
        if (rest <= phaseMetres_[i]) {
            // rest = v0 tau + a tau^2 with a = (v1 - v0) / (2 T); this form of the root keeps its
            // precision when a is small and serves braking (a < 0) as well.
            const double v0 = from / 3.6;
            const double a = (p.targetKmh - from) / 3.6 / (2 * p.seconds);
            const double denominator = v0 + std::sqrt(std::max(v0 * v0 + 4 * a * rest, 0.0));
            return t + (denominator > 0 ? 2 * rest / denominator : 0.0);
        }
        rest -= phaseMetres_[i];
        t += p.seconds;
        from = p.targetKmh;
    }
    return t;
}

VehicleSchedule::PhasePoint VehicleSchedule::phaseAt(double seconds) const
{
    double t = std::fmod(std::max(seconds, 0.0), planSeconds_);
    double from = plan_.back().targetKmh;
    for (const Phase& p : plan_) {
        if (t < p.seconds)
            return {from, p.targetKmh, p.seconds, t};
        t -= p.seconds;
        from = p.targetKmh;
    }
    return {from, from, 1.0, 0.0};
}

double VehicleSchedule::speedKmhAt(double seconds) const
{
    const PhasePoint p = phaseAt(seconds);
    return p.fromKmh + (p.toKmh - p.fromKmh) * (p.into / p.length);
}

double VehicleSchedule::accelerationAt(double seconds) const
{
    const PhasePoint p = phaseAt(seconds);
    return (p.toKmh - p.fromKmh) / p.length / 3.6;
}

double VehicleSchedule::rpmAt(double seconds) const
{
    const double kmh = speedKmhAt(seconds);
    for (const Gear& g : kGears) {
        if (kmh <= g.upToKmh)
            return std::max(kIdleRpm, kmh * g.rpmPerKmh);
    }
    return kIdleRpm;
}

double VehicleSchedule::openSecondsAt(double seconds) const
{
    const double kmh = speedKmhAt(seconds);
    const double acceleration = accelerationAt(seconds);
    const double openingsPerSecond = rpmAt(seconds) / 120.0;
    const double period = 1.0 / openingsPerSecond;
    double open = kMinOpenSeconds;  // braking: overrun fuel cut, the shortest opening
    if (acceleration > -0.5) {
        // Litres per hour: idle, rolling and air resistance, and acceleration.
        const double litresPerHour = 0.8 + 0.03 * kmh + 0.0004 * kmh * kmh + std::max(acceleration, 0.0) * 10.0;
        open = litresPerHour / 3600.0 / litresPerSecond_ / openingsPerSecond;
    }
    return std::min(std::clamp(open, kMinOpenSeconds, kMaxOpenSeconds), period * kMaxDutyCycle);
}

void VehicleSchedule::speedEvent(double at)
{
    ++changes_;
    ++counts_.cts;
    if (lines_ & ModemLine::Cts) {
        lines_ &= ~ModemLine::Cts;
        nextSpeedEvent_ = nextSpeedRise_;
        return;
    }
    lines_ |= ModemLine::Cts;
    ++emitted_.speedPulses;
    // The line is high for the first half of the way to the next pulse.
    const double next = std::max(timeAtDistance(static_cast<double>(emitted_.speedPulses + 1) * metresPerPulse_),
                                 at + kMinPulsePeriod);
    if (next >= engineOffAt_) {
        // The car stands before the next pulse: the line drops soon after and stays low.
        nextSpeedEvent_ = at + 0.01;
        nextSpeedRise_ = HUGE_VAL;
        return;
    }
    nextSpeedEvent_ = at + (next - at) / 2;
    nextSpeedRise_ = next;
}

void VehicleSchedule::injectorEvent(double at)
{
    ++counts_.dsr;
    if (lines_ & ModemLine::Dsr) {
        lines_ &= ~ModemLine::Dsr;
        ++changes_;
        ++emitted_.injectorClosings;
        emitted_.injectorSeconds += openSeconds_;
        nextInjectorEvent_ = nextOpening_;
        return;
    }
    openSeconds_ = openSecondsAt(at);
    lines_ |= ModemLine::Dsr;
    ++changes_;
    ++emitted_.injectorOpenings;
    nextInjectorEvent_ = at + openSeconds_;
    nextOpening_ = at + 120.0 / rpmAt(at);
    if (nextOpening_ >= engineOffAt_)
        nextOpening_ = HUGE_VAL;  // the engine is switched off after this injection
}

double VehicleSchedule::nextEventTime() const
{
    const double next = std::min(nextSpeedEvent_, nextInjectorEvent_);
    return next <= endSeconds_ ? next : HUGE_VAL;
}

uint32_t VehicleSchedule::advanceTo(double seconds)
{
    if (seconds < now_)
        seconds = now_;
    while (nextEventTime() <= seconds) {
        if (nextSpeedEvent_ <= nextInjectorEvent_)
            speedEvent(nextSpeedEvent_);
        else
            injectorEvent(nextInjectorEvent_);
    }
    now_ = seconds;
    return lines_;
}

SimulatedVehicle::SimulatedVehicle(DriveProfile profile, float metresPerPulse, double litresPerSecond,
                                   double endSeconds)
    : schedule_(profile, metresPerPulse, litresPerSecond, endSeconds)
{
}

void SimulatedVehicle::setWaitMask(uint32_t)
{
    // The drive only ever moves CTS and DSR, the lines the monitor waits for.
}

double SimulatedVehicle::elapsed()
{
    // The drive starts when the monitor first looks at the lines, so that nothing happens on
    // them between the opening and the monitor thread's start that no monitor could have seen.
    if (!started_) {
        start_ = std::chrono::steady_clock::now();
        started_ = true;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

bool SimulatedVehicle::waitForChange()
{
    // A change since the last status read ends the wait at once, even one that happened before
    // the wait began: the monitor has not seen it yet.
    schedule_.advanceTo(elapsed());
    while (schedule_.changes() == changesAtLastRead_) {
        // A parked car has no next event: the wait goes on, as on a real port with no car.
        const double next = std::isfinite(schedule_.nextEventTime()) ? schedule_.nextEventTime() : elapsed() + 60.0;
        const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(next));
        std::this_thread::sleep_until(due);
        schedule_.advanceTo(elapsed());
    }
    publish();
    return true;
}

std::optional<uint32_t> SimulatedVehicle::readStatus()
{
    const uint32_t lines = schedule_.advanceTo(elapsed());
    changesAtLastRead_ = schedule_.changes();
    countsAtLastRead_ = schedule_.edgeCounts();
    publish();
    return lines;
}

void SimulatedVehicle::publish()
{
    const EmittedEdges& e = schedule_.emitted();
    speedPulses_.store(e.speedPulses, std::memory_order_relaxed);
    injectorOpenings_.store(e.injectorOpenings, std::memory_order_relaxed);
    injectorClosings_.store(e.injectorClosings, std::memory_order_relaxed);
    injectorSeconds_.store(e.injectorSeconds, std::memory_order_relaxed);
}

EmittedEdges SimulatedVehicle::emitted() const
{
    EmittedEdges e;
    e.speedPulses = speedPulses_.load(std::memory_order_relaxed);
    e.injectorOpenings = injectorOpenings_.load(std::memory_order_relaxed);
    e.injectorClosings = injectorClosings_.load(std::memory_order_relaxed);
    e.injectorSeconds = injectorSeconds_.load(std::memory_order_relaxed);
    return e;
}

// The monitor's work for one successful status read, as pure logic over (status bits, clock).
//
// Threads: the monitor thread. It writes the store with relaxed atomics and read-modify-writes
// only, so the UI thread may reset store values at any moment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "acquisition/line_device.h"

class Clock;
struct MeasurementStore;

// What the monitor remembers between status reads. The line-state words are kept as the status
// bits of the four lines (ModemLine::All), which is what the edge tests need; lineStateWord()
// renders the four-character form.
struct MonitorState {
    // How the injection that is open now can be timed when it closes.
    enum class Opening : uint8_t {
        Measured,   // its rising edge was seen when it happened: counter difference
        Estimated,  // its rising edge was only known later: the latest measured open time
        Unseen,     // it was already open when counting (re)started: its closing counts nothing
    };

    uint32_t currentWord = 0;       // lines as the latest successful read showed them ("0000")
    uint32_t previousWord = 0;      // currentWord before the latest rebuild
    uint32_t speedWindowStart = 0;  // tick at which the open speed window began
    int32_t rpmWindowCount = 0;     // injections in the open rpm window; 0 = none open
    uint32_t rpmWindowStart = 0;    // tick at which the open rpm window began
    int64_t injectorOpenStamp = 0;  // counter at the latest injector opening
    Opening opening = Opening::Measured;
    // The distance this monitor last published, or last found written by someone else. The next
    // pulse replaces the distance only if it still holds this value, so a reset from the UI that
    // lands between a pulse's increment and its distance is not overwritten with the old distance.
    float publishedDistance = 0.0f;
    bool distanceTakenOver = false;  // publishedDistance is a value someone else wrote
    // Edge counters that the reads so far account for; valid once a read came with counters.
    bool haveCountBase = false;
    EdgeCounts countBase;
};

// More missed transitions than this between two reads are not pulses but a counter that was
// reset or garbled: they are taken as a new base. (At 250 km/h and 0.39 m a pulse, the speed line
// makes about 355 transitions a second; the loop never goes a second without a read or a reopen.)
inline constexpr int64_t kMaxMissedTransitions = 65536;

// "CTS DSR RING DCD" as four '0'/'1' characters; other bits are ignored.
std::string lineStateWord(uint32_t statusBits);

// True when a window that began at `start` has run for 1000 ms or more at `tick`. The difference is
// taken modulo 2^32 so that a window spanning the tick's wrap runs its full second.
constexpr bool windowElapsed(uint32_t start, uint32_t tick)
{
    return static_cast<uint32_t>(tick - start) >= 1000u;
}

// Real-to-integer conversion that truncates toward zero, as the figures require; values beyond
// int32 (only reachable with an absurd calibration) saturate instead of being undefined, NaN gives 0.
int32_t truncateToInt32(double value);

// The state a monitor starts from: lines "0000", and the distance the settings load gave as the
// one it last published, so that the first pulse recomputes it.
MonitorState monitorStartState(const MeasurementStore& store);

// Applies one successful status read: CTS rising edge (speed pulse), then DSR rising edge
// (injection), then DSR falling edge (closing, which calls `injectorNotice` once the open time is
// stored). `injectorNotice` may be empty.
void monitorStep(MonitorState& state, uint32_t statusBits, MeasurementStore& store, Clock& clock,
                 const std::function<void()>& injectorNotice);

// The same for a read that came with the device's edge counters (or without: then exactly
// monitorStep). When the counters show more transitions of a line than the reads did, the pulses
// in between are replayed first, each as a full toggle of that line from the previous read's
// lines, at the current tick and counter, so that each counts exactly as a seen one. An injection
// with a missed edge has no measured open time: its fuel is estimated with the latest measured
// one and counted in estimatedInjectorOpenings. Counters that run backwards or jump by more than
// kMaxMissedTransitions become the new base and replay nothing.
void monitorStepCounted(MonitorState& state, uint32_t statusBits, const std::optional<EdgeCounts>& counts,
                        MeasurementStore& store, Clock& clock, const std::function<void()>& injectorNotice);

// The first successful read after the device was reopened. What happened on the lines during
// the outage is unknown, so the read gives no edge: its lines become the current ones, both
// windows start afresh, and an injection open now (begun at some unknown moment) is not counted
// when it closes. Its counters become the base.
void monitorBaseline(MonitorState& state, uint32_t statusBits, const std::optional<EdgeCounts>& counts,
                     MeasurementStore& store);

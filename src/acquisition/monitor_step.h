// The monitor's work for one successful status read, as pure logic over (status bits, clock).
//
// Threads: the monitor thread. It writes the store with relaxed atomics and read-modify-writes
// only, so the UI thread may reset store values at any moment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "acquisition/line_device.h"

class Clock;
struct MeasurementStore;

// What the monitor remembers between status reads. The line-state words are kept as the status
// bits of the four lines (ModemLine::All), which is what the edge tests need; lineStateWord()
// renders the four-character form.
struct MonitorState {
    uint32_t currentWord = 0;       // lines as the latest successful read showed them ("0000")
    uint32_t previousWord = 0;      // currentWord before the latest rebuild
    uint32_t speedWindowStart = 0;  // tick at which the open speed window began
    int32_t rpmWindowCount = 0;     // injections in the open rpm window; 0 = none open
    uint32_t rpmWindowStart = 0;    // tick at which the open rpm window began
    int64_t injectorOpenStamp = 0;  // counter at the latest injector opening
};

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

// Applies one successful status read: CTS rising edge (speed pulse), then DSR rising edge
// (injection), then DSR falling edge (closing, which calls `injectorNotice` once the open time is
// stored). `injectorNotice` may be empty.
void monitorStep(MonitorState& state, uint32_t statusBits, MeasurementStore& store, Clock& clock,
                 const std::function<void()>& injectorNotice);

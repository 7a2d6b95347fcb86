// The real time sources: the monotonic clock for the tick and the high-resolution counter, the
// local clock for the date-time.
//
// Threads: any; it holds no state.
#pragma once

#include "platform/platform.h"

class SystemClock : public Clock {
public:
    // Monotonic milliseconds truncated to 32 bits, so it wraps like a tick count.
    uint32_t tickMs() override;
    // Monotonic nanoseconds.
    int64_t counter() override;
    int64_t counterFrequency() override { return 1'000'000'000; }
    // Local date-time as days since 1899-12-30 00:00.
    double now() override;
};

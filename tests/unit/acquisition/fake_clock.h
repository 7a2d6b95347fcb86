// A clock the test sets by hand. Optionally records which readings were taken, in order.
// Threads: any; every field is atomic so a monitor thread may read it while the test sets it.
#pragma once

#include <atomic>
#include <string>

#include "platform/platform.h"

class FakeClock : public Clock {
public:
    std::atomic<uint32_t> tick{0};
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> frequency{1'000'000'000};
    std::atomic<double> date{0};
    // Letters 't' (tick) and 'c' (counter) in the order read; single-threaded use only.
    std::string log;
    bool logging = false;

    uint32_t tickMs() override
    {
        if (logging)
            log += 't';
        return tick.load();
    }
    int64_t counter() override
    {
        if (logging)
            log += 'c';
        return count.load();
    }
    int64_t counterFrequency() override { return frequency.load(); }
    double now() override { return date.load(); }
};

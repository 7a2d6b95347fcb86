#include "acquisition/system_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

namespace {

TEST(SystemClock, TickAndCounterShareTheMonotonicClockAndNowIsLocalDays)
{
    SystemClock clock;
    // The tick is the counter's milliseconds, wrapped to 32 bits: read between two counter readings
    // it lies between their milliseconds, however long the thread was preempted in between.
    const int64_t before = clock.counter();
    const uint32_t tick = clock.tickMs();
    const int64_t after = clock.counter();
    ASSERT_GE(after, before);
    const auto beforeMs = static_cast<uint32_t>(before / 1'000'000);
    const auto afterMs = static_cast<uint32_t>(after / 1'000'000);
    EXPECT_LE(static_cast<uint32_t>(tick - beforeMs), static_cast<uint32_t>(afterMs - beforeMs))
        << "tick " << tick << " ms, counter " << before << " ns before it and " << after << " ns after";
    EXPECT_EQ(clock.counterFrequency(), 1'000'000'000);

    const time_t t = std::time(nullptr);
    tm local{};
    localtime_r(&t, &local);
    const double days = clock.now();
    // 1899-12-30 + whole days is the local calendar date; the fraction is the local time of day.
    const auto wholeDays = static_cast<time_t>(std::floor(days)) - 25569;
    const time_t localMidnightAsUtc = t + local.tm_gmtoff - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    const double secondsOfDay = (days - std::floor(days)) * 86400.0;
    const double expectedSeconds = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    if (std::abs(secondsOfDay - expectedSeconds) < 5) {  // not straddling midnight
        EXPECT_EQ(wholeDays * 86400, localMidnightAsUtc);
        EXPECT_NEAR(secondsOfDay, expectedSeconds, 2.0);
    }
}

}  // namespace

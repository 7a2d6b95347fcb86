#include "acquisition/measurement_store.h"

#include <gtest/gtest.h>

namespace {

static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<double>::is_always_lock_free);

TEST(FuelTotal, ReadersSeeTheSinglePrecisionValueTheSettingsGave)
{
    MeasurementStore s;
    s.fuelLitres.store(12.34f);
    EXPECT_EQ(s.fuelLitres.load(), 12.34f);
    // The float 12.34 as the settings file writes it back.
    EXPECT_EQ(s.fuelLitres.loadPrecise(), 12.340000152587890625);
    s.fuelLitres.store(0.0f);
    EXPECT_EQ(s.fuelLitres.loadPrecise(), 0.0);
}

TEST(FuelTotal, SmallOpeningsStillAddUpOnALargeTotal)
{
    // At 500 l one 0.003 s opening (0.00007365 l) is about 2.4 units in the last place of a float:
    // a single-precision total gains 2 units (0.000061 l) per opening and loses 17 % of the fuel.
    MeasurementStore s;
    s.fuelLitres.store(500.0f);
    float singlePrecision = 500.0f;
    const int openings = 100'000;
    for (int i = 0; i < openings; ++i) {
        s.fuelLitres.accumulate(0.003 * 0.02455);
        singlePrecision = static_cast<float>(static_cast<double>(singlePrecision) + 0.003 * 0.02455);
    }
    const double expected = 500.0 + openings * (0.003 * 0.02455);  // 507.365
    EXPECT_NEAR(s.fuelLitres.loadPrecise(), expected, 1e-9);
    EXPECT_EQ(s.fuelLitres.load(), static_cast<float>(expected));
    EXPECT_LT(singlePrecision, expected - 1.0);  // what a float total would have shown
}

}  // namespace

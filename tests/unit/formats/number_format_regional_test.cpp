// The process-wide regional settings, the default arguments that read them, and the four
// signatures other programs link against.
#include "text/number_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Changing any of these breaks the programs that link against the core library; the assignments
// stop compiling first.
using FixedConversion = std::string (*)(long double, int, int, const RegionalSettings&);
using GeneralConversion = std::string (*)(long double, int, const RegionalSettings&);
using IntegerConversion = std::string (*)(int32_t);
using TimeOfDayConversion = std::string (*)(double, const RegionalSettings&);

constexpr FixedConversion kFixed = &formatFixed;
constexpr GeneralConversion kGeneral = &formatGeneral;
constexpr IntegerConversion kInteger = &formatInteger;
constexpr TimeOfDayConversion kTimeOfDay = &formatTimeOfDay;

TEST(NumberFormatRegional, SignaturesAreStable) {
    RegionalSettings regional;
    regional.decimalSeparator = ".";
    regional.timeSeparator = ":";
    regional.twentyFourHourClock = true;
    regional.leadingZeroHours = false;
    EXPECT_EQ(kFixed(1.5L, 5, 2, regional), "1.50");
    EXPECT_EQ(kGeneral(1.5L, 15, regional), "1.5");
    EXPECT_EQ(kInteger(-7), "-7");
    EXPECT_EQ(kTimeOfDay(0.5, regional), "12:00:00");
}

// Every test here replaces the process-wide settings; put back what the process had.
class NumberFormatCurrentRegional : public ::testing::Test {
protected:
    void SetUp() override { saved_ = currentRegionalSettings(); }
    void TearDown() override { setCurrentRegionalSettings(saved_); }

    static RegionalSettings german() {
        RegionalSettings regional;
        regional.decimalSeparator = ",";
        regional.timeSeparator = ".";
        regional.leadingZeroHours = true;
        regional.twentyFourHourClock = true;
        return regional;
    }

    static RegionalSettings american() {
        RegionalSettings regional;
        regional.decimalSeparator = ".";
        regional.timeSeparator = ":";
        regional.leadingZeroHours = false;
        regional.twentyFourHourClock = false;
        regional.amDesignator = "AM";
        regional.pmDesignator = "PM";
        regional.designatorBeforeTime = false;
        return regional;
    }

private:
    RegionalSettings saved_;
};

TEST_F(NumberFormatCurrentRegional, SetThenReadBack) {
    const RegionalSettings first = german();
    setCurrentRegionalSettings(first);
    EXPECT_EQ(currentRegionalSettings(), first);

    RegionalSettings second = american();
    second.designatorBeforeTime = true;
    second.amDesignator = "午前";
    setCurrentRegionalSettings(second);
    EXPECT_EQ(currentRegionalSettings(), second);
    EXPECT_NE(currentRegionalSettings(), first);
}

TEST_F(NumberFormatCurrentRegional, DefaultArgumentsFollowTheCurrentSettings) {
    setCurrentRegionalSettings(german());
    EXPECT_EQ(formatFixed(1234.56L, 5, 2), "1234,60");
    EXPECT_EQ(formatGeneral(0.00005L, 15), "5E-5");
    EXPECT_EQ(formatGeneral(-2.5L, 15), "-2,5");
    EXPECT_EQ(formatTimeOfDay(0.375), "09.00.00");

    // Read on every call, not captured on first use.
    setCurrentRegionalSettings(american());
    EXPECT_EQ(formatFixed(1234.56L, 5, 2), "1234.60");
    EXPECT_EQ(formatGeneral(-2.5L, 15), "-2.5");
    EXPECT_EQ(formatTimeOfDay(0.375), "9:00:00 AM");
    EXPECT_EQ(formatTimeOfDay(0.875), "9:00:00 PM");
}

TEST(NumberFormatRegional, SystemSettingsLeaveNothingEmpty) {
    const RegionalSettings system = systemRegionalSettings();
    // Whatever locale the machine runs, the fall-backs leave no separator empty.
    EXPECT_FALSE(system.decimalSeparator.empty());
    EXPECT_FALSE(system.timeSeparator.empty());
    EXPECT_FALSE(system.amDesignator.empty());
    EXPECT_FALSE(system.pmDesignator.empty());
}

}  // namespace

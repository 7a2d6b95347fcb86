// Switching times from text, and the whole-second time of day of a clock reading.
#include "platform/exceptions.h"
#include "text/time_text.h"

#include "unit/daynight/day_night_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

RegionalSettings withSeparator(const std::string& separator)
{
    RegionalSettings regional;
    regional.timeSeparator = separator;
    return regional;
}

struct TimeCase {
    const char* text;
    const char* separator;
    int32_t seconds;
};

void PrintTo(const TimeCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

class TextToTimeValid : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TextToTimeValid, GivesTheTimeOfDay)
{
    const TimeCase c = GetParam();
    EXPECT_EQ(textToTimeSeconds(c.text, withSeparator(c.separator)), c.seconds) << c.text;
    EXPECT_DOUBLE_EQ(textToTime(c.text, withSeparator(c.separator)), c.seconds / 86400.0) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, TextToTimeValid, ::testing::Values(
    // the defaults of t_day and t_night
    TimeCase{"08:00:00", ":", 8 * 3600},
    TimeCase{"17:00:00", ":", 17 * 3600},
    // bounds of each field
    TimeCase{"00:00:00", ":", 0},
    TimeCase{"23:59:59", ":", 86399},
    // seconds are optional; one-digit fields
    TimeCase{"17:30", ":", 17 * 3600 + 30 * 60},
    TimeCase{"8:5:7", ":", 8 * 3600 + 5 * 60 + 7},
    TimeCase{"0:00", ":", 0},
    // blanks around the text do not count
    TimeCase{"  07:15:00\t", ":", 7 * 3600 + 15 * 60},
    // the regional separator, whatever it is (a multi-byte one too)
    TimeCase{"08.00.00", ".", 8 * 3600},
    TimeCase{"21.45", ".", 21 * 3600 + 45 * 60},
    TimeCase{"06\xC2\xB7" "30", "\xC2\xB7", 6 * 3600 + 30 * 60},
    // no separator given: the colon
    TimeCase{"12:34:56", "", 12 * 3600 + 34 * 60 + 56}));

struct BadCase {
    const char* text;
    const char* separator;
};

void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

class TextToTimeInvalid : public ::testing::TestWithParam<BadCase> {};

TEST_P(TextToTimeInvalid, RaisesConvertErrorNamingTheText)
{
    const BadCase c = GetParam();
    try {
        textToTime(c.text, withSeparator(c.separator));
        FAIL() << "converted: " << c.text;
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.message(), "'" + std::string(c.text) + "' is not a valid time");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TextToTimeInvalid, ::testing::Values(
    // the missing settings file gives empty texts
    BadCase{"", ":"},
    BadCase{"   ", ":"},
    // out of range
    BadCase{"24:00:00", ":"},
    BadCase{"12:60:00", ":"},
    BadCase{"12:00:60", ":"},
    // the other separator than the regional one
    BadCase{"08:00:00", "."},
    BadCase{"08.00.00", ":"},
    // hours alone, dangling or extra parts, signs, fractions, too many digits, designators
    BadCase{"8", ":"},
    BadCase{"08:", ":"},
    BadCase{"08:00:", ":"},
    BadCase{"08:00:00:00", ":"},
    BadCase{"-1:00", ":"},
    BadCase{"+8:00", ":"},
    BadCase{"08:00:00.5", ":"},
    BadCase{"008:00", ":"},
    BadCase{"8:00 pm", ":"},
    BadCase{"08 : 00", ":"},
    BadCase{"night", ":"}));

struct ClockCase {
    double dateTime;
    int32_t seconds;
};

void PrintTo(const ClockCase& c, std::ostream* os)
{
    *os << c.seconds;
}

class TimeOfDaySeconds : public ::testing::TestWithParam<ClockCase> {};

TEST_P(TimeOfDaySeconds, DropsTheMilliseconds)
{
    EXPECT_EQ(timeOfDaySeconds(GetParam().dateTime), GetParam().seconds);
}

using daynighttest::at;

INSTANTIATE_TEST_SUITE_P(Cases, TimeOfDaySeconds, ::testing::Values(
    ClockCase{at(0, 0, 0), 0},
    ClockCase{at(8, 0, 0), 8 * 3600},
    // a double just under the whole second still reads that second
    ClockCase{at(17, 0, 0), 17 * 3600},
    ClockCase{at(16, 59, 59, 999), 17 * 3600 - 1},
    ClockCase{at(23, 59, 59), 86399},
    ClockCase{at(23, 59, 59, 999), 86399},
    // far from the epoch and before it
    ClockCase{at(17, 0, 0, 0, 2'958'000), 17 * 3600},
    ClockCase{at(6, 0, 0, 0, -700), 6 * 3600},
    // a hair before midnight rounds to the next midnight
    ClockCase{45'001.0 - 1e-12, 0}));

// Every whole second of a day, on a date of today's size, comes back as itself.
TEST(TimeOfDaySecondsSweep, EverySecondOfTheDay)
{
    for (int32_t s = 0; s < 86400; ++s)
        ASSERT_EQ(timeOfDaySeconds(at(0, 0, s)), s) << s;
}

}  // namespace

// Time of day and integer texts.
#include "text/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// One row of a table: the date-time handed to formatTimeOfDay and the exact text it must give.
struct TimeCase {
    double dateTime;
    const char* text;
};

// Date-time fraction of a time of day; the division is the one the clock code makes.
double at(int hours, int minutes, int seconds, double milliseconds = 0) {
    // For whole arguments the sum is an exact count of milliseconds, so the division is the only
    // step that rounds: at(9, 5, 3) is 32703000 / 86400000.
    return (hours * 3600000.0 + minutes * 60000.0 + seconds * 1000.0 + milliseconds) / 86400000.0;
}

// The base for the other settings here. The designators are left at their defaults, since a
// 24-hour clock shows none in these tests.
RegionalSettings twentyFourHour() {
    RegionalSettings settings;
    settings.timeSeparator = ":";
    settings.leadingZeroHours = false;
    settings.twentyFourHourClock = true;
    return settings;
}

// Builds on twentyFourHour, so the ":" separator and the missing leading zero carry over unless a
// test changes them.
RegionalSettings twelveHour(bool designatorBefore, const char* am = "am", const char* pm = "pm") {
    RegionalSettings settings = twentyFourHour();
    settings.twentyFourHourClock = false;
    settings.amDesignator = am;
    settings.pmDesignator = pm;
    settings.designatorBeforeTime = designatorBefore;
    return settings;
}

// Runs one table under one set of settings. A row that fails does not stop the later ones, and the
// trace names the date-time it failed on.
void checkTimes(const RegionalSettings& regional, const std::vector<TimeCase>& cases) {
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "formatTimeOfDay(" << c.dateTime << ")");
        EXPECT_EQ(formatTimeOfDay(c.dateTime, regional), c.text);
    }
}

TEST(NumberFormatTimeOfDay, TwentyFourHourWithoutLeadingZero) {
    // at(14, 5, 9, 999) is 50709999 ms, cut to 50709 whole seconds, which is 14:05:09. The row
    // with -0.9375 is 22.5 hours once its sign is gone.
    checkTimes(twentyFourHour(), {
        {at(14, 5, 9, 999), "14:05:09"},  // milliseconds are dropped, not rounded
        {at(9, 5, 3), "9:05:03"},
        {0.0, "0:00:00"},
        {-0.9375, "22:30:00"},  // started 23:00:00, looked at 00:30:00
        {at(12, 0, 0), "12:00:00"},
        {at(23, 59, 59, 999), "23:59:59"},
        {at(0, 0, 59), "0:00:59"},
        {at(10, 10, 10), "10:10:10"},
    });
}

// The sign is dropped, not wrapped into the previous day: -0.25 reads as 6:00:00, where wrapping
// would give 18:00:00.
TEST(NumberFormatTimeOfDay, NegativeDifferencesReadAsTheirMagnitude) {
    checkTimes(twentyFourHour(), {
        {-0.25, "6:00:00"},
        {-at(9, 5, 3), "9:05:03"},
        {-at(14, 5, 9, 999), "14:05:09"},
        {-at(0, 0, 0, 999.6), "0:00:01"},
        {-0.0, "0:00:00"},
    });
}

// Whole milliseconds are taken to nearest before the seconds are cut off.
TEST(NumberFormatTimeOfDay, MillisecondRounding) {
    // 999.5 / 86400000 multiplies back to exactly 999.5 in double arithmetic and to a hair above
    // it exactly, so every reading of "nearest" gives 1000 ms.
    const double halfBelowSecond = 999.5 / 86400000.0;
    // The order of the two steps shows in these rows: 999.4 ms becomes 999 and is cut to second 0,
    // while 999.6 becomes 1000 and is second 1. The nextafter rows lie far less than a millisecond
    // short of a whole day, so they become 86400000 ms and start again at midnight.
    checkTimes(twentyFourHour(), {
        {at(0, 0, 0, 999.4), "0:00:00"},
        {at(0, 0, 0, 999.6), "0:00:01"},
        {halfBelowSecond, "0:00:01"},
        {-halfBelowSecond, "0:00:01"},  // nearest is -1000, not -999
        {at(14, 5, 9, 999.7), "14:05:10"},
        {at(23, 59, 59, 999.6), "0:00:00"},  // rounds to a whole day, which is midnight again
        {std::nextafter(1.0, 0.0), "0:00:00"},
        {std::nextafter(-1.0, 0.0), "0:00:00"},
    });
}

TEST(NumberFormatTimeOfDay, TwelveHourDesignatorAfter) {
    // The designator changes at noon and the hour is taken modulo 12, with 0 shown as 12. So
    // 11:59:59.999 is still am, because its milliseconds are cut, and 12:00:00 is already pm.
    checkTimes(twelveHour(false), {
        {0.0, "12:00:00 am"},  // hour 0 shows as 12
        {at(0, 30, 0), "12:30:00 am"},
        {at(9, 5, 3), "9:05:03 am"},
        {at(11, 59, 59, 999), "11:59:59 am"},
        {at(12, 0, 0), "12:00:00 pm"},
        {at(13, 0, 0), "1:00:00 pm"},
        {at(14, 5, 9, 999), "2:05:09 pm"},
        {at(23, 59, 59), "11:59:59 pm"},
        {-0.9375, "10:30:00 pm"},
    });
}

TEST(NumberFormatTimeOfDay, TwelveHourDesignatorBefore) {
    // The hours follow the same rule as with the designator behind; only its place changes, with
    // one space between it and the time.
    checkTimes(twelveHour(true, "AM", "PM"), {
        {0.0, "AM 12:00:00"},
        {at(9, 5, 3), "AM 9:05:03"},
        {at(12, 0, 0), "PM 12:00:00"},
        {at(14, 5, 9), "PM 2:05:09"},
        {at(23, 59, 59), "PM 11:59:59"},
    });
    // Designators of several bytes must go in whole and in front of the hour, here 21 shown as 9.
    checkTimes(twelveHour(true, "午前", "午後"), {
        {at(9, 5, 3), "午前 9:05:03"},
        {at(21, 5, 3), "午後 9:05:03"},
    });
}

TEST(NumberFormatTimeOfDay, LeadingZeroHours) {
    RegionalSettings twentyFour = twentyFourHour();
    twentyFour.leadingZeroHours = true;
    // Only the hours depend on the setting; minutes and seconds have two digits either way, as the
    // 9:05:03 rows above show.
    checkTimes(twentyFour, {
        {at(9, 5, 3), "09:05:03"},
        {0.0, "00:00:00"},
        {at(14, 5, 9), "14:05:09"},
        {-0.9375, "22:30:00"},
    });
    RegionalSettings twelve = twelveHour(false, "AM", "PM");
    twelve.leadingZeroHours = true;
    // The zero is added after the change to twelve hours: 13 becomes 1 and then 01, while 0
    // becomes 12 and needs none.
    checkTimes(twelve, {
        {at(13, 0, 0), "01:00:00 PM"},
        {0.0, "12:00:00 AM"},
        {at(9, 5, 3), "09:05:03 AM"},
        {at(22, 0, 1), "10:00:01 PM"},
    });
}

TEST(NumberFormatTimeOfDay, OtherTimeSeparator) {
    RegionalSettings dotted = twentyFourHour();
    dotted.timeSeparator.assign(1, '.');  // not = ".": GCC 12 warns falsely (-Wrestrict) on that
    // The separator stands in both places, between hours and minutes and between minutes and
    // seconds.
    checkTimes(dotted, {
        {at(14, 5, 9), "14.05.09"},
        {at(9, 5, 3), "9.05.03"},
    });
    RegionalSettings twelve = twelveHour(false);
    twelve.timeSeparator = "٫";  // a two-byte character goes in whole
    checkTimes(twelve, {
        {at(14, 5, 9), "2٫05٫09 pm"},
    });
}

TEST(NumberFormatInteger, Extremes) {
    struct IntegerCase {
        int32_t value;
        const char* text;
    };
    // The smallest value is the hard one: its magnitude, 2147483648, does not fit in int32_t, so
    // code that negates first and prints afterwards would overflow.
    const IntegerCase cases[] = {
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {-42, "-42"},
        {1000000, "1000000"},  // never grouped
        {std::numeric_limits<int32_t>::max(), "2147483647"},
        {std::numeric_limits<int32_t>::min(), "-2147483648"},
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(formatInteger(c.value), c.text);
    }
}

}  // namespace

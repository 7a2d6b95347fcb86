// Text-to-time conversion for the day/night switching times read from the settings file, and the
// whole-second time of day of a date-time value.
//
// Threads: pure functions, any thread. No platform calls.
//
// A time of day is: blanks, hours, the regional time separator, minutes, optionally the separator
// and seconds again, blanks. Each field is one or two decimal digits; the clock is the 24-hour one
// (hours 0 to 23, minutes and seconds 0 to 59). No AM/PM designator, no fractions of a second.
//
// Failures throw EConvertError with the text as given: "'<text>' is not a valid time".
#pragma once

#include "text/number_format.h"

#include <cstdint>
#include <string_view>

// The time of day as a date-time value: a fraction of a day in [0, 1).
double textToTime(std::string_view text, const RegionalSettings& regional);

// The same time of day in whole seconds since midnight, 0 to 86399.
int32_t textToTimeSeconds(std::string_view text, const RegionalSettings& regional);

// The time of day of a date-time value (days since 1899-12-30, local time) in whole seconds since
// midnight, 0 to 86399. The value is first taken to the nearest millisecond, the way the clock
// reports it, and then the milliseconds are dropped: a time written from whole seconds thus
// comes back as exactly those seconds despite the rounding of the double.
int32_t timeOfDaySeconds(double dateTime);

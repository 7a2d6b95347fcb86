// Number-to-text conversions: every figure on screen and every number in the settings file goes
// through these four functions, so their output is exact to the character.
//
// Pure functions of their arguments and the regional settings; callable from any thread. The
// process-wide regional settings are read once from the system locale and replaced only by
// setCurrentRegionalSettings (start-up and tests), never while other threads format.
#pragma once

#include <cstdint>
#include <string>

struct RegionalSettings {
    std::string decimalSeparator = ".";  // one character, UTF-8
    std::string timeSeparator = ":";     // one character, UTF-8
    bool leadingZeroHours = false;       // "09:05:03" rather than "9:05:03"
    bool twentyFourHourClock = true;
    std::string amDesignator = "am";
    std::string pmDesignator = "pm";
    bool designatorBeforeTime = false;   // "pm 1:00:00" rather than "1:00:00 pm"

    bool operator==(const RegionalSettings&) const = default;
};

// The settings of the system locale (LC_NUMERIC / LC_TIME as Qt reads them), with the fall-backs
// above for anything the system leaves empty.
RegionalSettings systemRegionalSettings();

// The process-wide settings: the system's, read on first use, unless replaced.
const RegionalSettings& currentRegionalSettings();
void setCurrentRegionalSettings(const RegionalSettings& regional);

// Fixed layout: at most `precision` significant digits (clamped to 2..18) and exactly `digits`
// decimals (at most 18); falls back to the general layout when the integer part needs more digits
// than the precision allows.
std::string formatFixed(long double value, int precision, int digits,
                        const RegionalSettings& regional = currentRegionalSettings());

// General layout: shortest text of at most `precision` significant digits (clamped to 2..18),
// scientific notation for very large and very small magnitudes.
std::string formatGeneral(long double value, int precision,
                          const RegionalSettings& regional = currentRegionalSettings());

// Plain decimal text of a signed 32-bit value.
std::string formatInteger(int32_t value);

// A time of day (or the difference of two), given as a date-time value in (-1, 1).
std::string formatTimeOfDay(double dateTime,
                            const RegionalSettings& regional = currentRegionalSettings());

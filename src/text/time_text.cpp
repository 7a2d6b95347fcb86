/*
 * Parses a time of day by consuming a view of the text from the front, field by field, and reduces
 * a date-time value to whole seconds. The fraction-of-a-day form is the seconds form divided by
 * 86400, so both accept and refuse the same texts.
 */
#include "text/time_text.h"

#include "platform/exceptions.h"

#include <cmath>
#include <string>

namespace {

constexpr int64_t kMsPerDay = 86'400'000;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

[[noreturn]] void notATime(std::string_view text)
{
    throw EConvertError("'" + std::string(text) + "' is not a valid time");
}

// One field of one or two digits at `s`, advancing past it; -1 when there is none.
int scanField(std::string_view& s)
{
    // Takes at most two digits: "123" yields 12 and leaves "3", which the caller then refuses as a
    // separator or as leftover text.
    if (s.empty() || !isDigit(s.front()))
        return -1;
    int value = s.front() - '0';
    s.remove_prefix(1);
    if (!s.empty() && isDigit(s.front())) {
        value = value * 10 + (s.front() - '0');
        s.remove_prefix(1);
    }
    return value;
}

bool scanSeparator(std::string_view& s, std::string_view separator)
{
    if (s.substr(0, separator.size()) != separator)
        return false;
    s.remove_prefix(separator.size());
    return true;
}

}  // namespace

int32_t textToTimeSeconds(std::string_view text, const RegionalSettings& regional)
{
    // An empty separator would match anywhere and let "1234" pass as 12:34, hence the colon.
    const std::string_view separator = regional.timeSeparator.empty() ? std::string_view(":")
                                                                       : std::string_view(regional.timeSeparator);
    // Only this copy is consumed; the error message needs the untouched text.
    std::string_view s = text;
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);

    const int hours = scanField(s);
    if (hours < 0 || hours > 23 || !scanSeparator(s, separator))
        notATime(text);
    const int minutes = scanField(s);
    if (minutes < 0 || minutes > 59)
        notATime(text);
    int seconds = 0;
    // Without a seconds part they stay 0: "7:05" gives 7 * 3600 + 5 * 60 = 25500.
    if (!s.empty()) {
        if (!scanSeparator(s, separator))
            notATime(text);
        seconds = scanField(s);
        if (seconds < 0 || seconds > 59 || !s.empty())
            notATime(text);
    }
    return hours * 3600 + minutes * 60 + seconds;
}

double textToTime(std::string_view text, const RegionalSettings& regional)
{
    return textToTimeSeconds(text, regional) / 86400.0;
}

int32_t timeOfDaySeconds(double dateTime)
{
    // Rounding down keeps the remainder non-negative for values below zero too.
    const double day = std::floor(dateTime);
    // Truncating straight to seconds could turn a stored 25500 into 25499 when the double falls
    // just short.
    int64_t ms = std::llround((dateTime - day) * static_cast<double>(kMsPerDay));
    // A fraction a hair below the next midnight rounds up to it: that is 00:00:00.
    ms %= kMsPerDay;
    return static_cast<int32_t>(ms / 1000);
}

// Text-to-number conversions for values read from the settings file.
//
// Threads: pure functions, any thread. No platform calls.
//
// A decimal number is: blanks, an optional sign, digits with at most one decimal separator (the
// regional one, passed in; at least one digit), an optional exponent after E or e with an optional
// sign and at least one digit, blanks. No digit grouping, no hexadecimal, no "INF" or "NAN". The
// result is the value of the receiving width nearest to the exact decimal (a single-precision
// target is rounded once, straight from the decimal, never through double). A value too large for
// the width does not convert; one too small for it becomes the nearest value, zero or subnormal.
//
// Failures throw EConvertError with the text as given:
//   "'<text>' is not a valid floating point value" / "'<text>' is not a valid integer value".
#pragma once

#include <cstdint>
#include <string_view>

float textToFloat(std::string_view text, std::string_view decimalSeparator);
double textToDouble(std::string_view text, std::string_view decimalSeparator);

// Blanks, an optional sign and decimal digits, blanks; the value must fit 32 bits signed.
int32_t textToInt32(std::string_view text);

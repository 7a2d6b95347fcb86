// A second, deliberately slow implementation of the two real-number conversions, used only to
// check formatFixed and formatGeneral on many values. It shares no code with them: the digits
// come from the exact binary value by integer arithmetic instead of std::to_chars, and the
// rounding and layout are written out step by step.
//
// Test-only; pure functions, any thread.
#pragma once

#include <string>

namespace reference {

// The correctly rounded (ties to even) 18 significant digits of a finite, non-zero value's
// magnitude, exactly 18 characters with trailing zeros kept, and the decimal exponent e such
// that the magnitude is 0.d1d2...d18 x 10^e.
struct DecimalDigits {
    std::string digits;
    int exponent = 0;
};
DecimalDigits eighteenDigits(long double value);

// Every digit of a finite value's magnitude, exactly, without trailing zeros, in the same
// convention; zero gives no digits and exponent 0.
DecimalDigits exactDigits(long double value);

std::string fixedText(long double value, int precision, int digits, const std::string& decimalSeparator);
std::string generalText(long double value, int precision, const std::string& decimalSeparator);

}  // namespace reference

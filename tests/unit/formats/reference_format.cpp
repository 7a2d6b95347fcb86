/*
 * Turns a long double into decimal text in stages. exactDigits takes the binary value apart and
 * expands it in full with BigDecimal, eighteenDigits rounds that to 18 digits with ties to even,
 * and expand rounds a second time, half away from zero, to the digits the caller wants. fixedText
 * and generalText deal with NaN and infinity first, clamp the precision and then lay out the
 * result. Throughout, digits d with exponent e stand for 0.d x 10^e.
 */
#include "reference_format.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace reference {
namespace {

// Unsigned big integer, base 10^9, least significant limb first. Only what the expansion needs:
// start from a 64-bit value, multiply by small factors, print.
class BigDecimal {
public:
    // The loop runs at least once, so zero still gets one limb and toString can rely on back().
    // The largest input, 18446744073709551615, is stored as 709551615, 446744073, 18.
    explicit BigDecimal(uint64_t value) {
        do {
            limbs_.push_back(static_cast<uint32_t>(value % kBase));
            value /= kBase;
        } while (value != 0);
    }

    // A limb is below 10^9 and the factor below 2^32, so product and carry fit in 64 bits. The
    // last carry can itself exceed 10^9, for instance with a factor of 2^31, which is why it is
    // split in a loop and may add two limbs.
    void multiply(uint32_t factor) {
        uint64_t carry = 0;
        for (uint32_t& limb : limbs_) {
            const uint64_t product = uint64_t{limb} * factor + carry;
            limb = static_cast<uint32_t>(product % kBase);
            carry = product / kBase;
        }
        while (carry != 0) {
            limbs_.push_back(static_cast<uint32_t>(carry % kBase));
            carry /= kBase;
        }
    }

    // 2^31 is the largest power of two a uint32_t factor can hold, so a count of 70 is done as 31,
    // 31 and 8.
    void multiplyByPowerOfTwo(int count) {
        for (; count >= 31; count -= 31) multiply(uint32_t{1} << 31);
        if (count > 0) multiply(uint32_t{1} << count);
    }

    void multiplyByPowerOfFive(int count) {
        // 5^13 is the largest power of five below 2^32. A count of 30 takes two such steps and
        // then a rest of 5^4 = 625.
        constexpr uint32_t kFiveToThe13 = 1220703125;
        for (; count >= 13; count -= 13) multiply(kFiveToThe13);
        uint32_t rest = 1;
        for (; count > 0; --count) rest *= 5;
        multiply(rest);
    }

    std::string toString() const {
        // The top limb is printed bare and each lower one padded to nine digits, or inner zeros
        // would be lost: limbs 5, 1 give "1000000005".
        std::string text = std::to_string(limbs_.back());
        char chunk[16];
        for (auto it = limbs_.rbegin() + 1; it != limbs_.rend(); ++it) {
            std::snprintf(chunk, sizeof chunk, "%09u", static_cast<unsigned>(*it));
            text += chunk;
        }
        return text;
    }

private:
    static constexpr uint64_t kBase = 1000000000;
    std::vector<uint32_t> limbs_;
};

// Adds one unit in the last place of a digit string; true when it carried out of the first
// digit (the string is then all zeros).
bool incrementLastPlace(std::string& digits) {
    // Nines turn to zeros until a digit can take the one: "1299" becomes "1300" and gives false,
    // "99" becomes "00" and gives true.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return false;
        }
        *it = '0';
    }
    // An empty string ends here too. expand relies on that when it keeps no digits: 0.5 with no
    // decimals then becomes "1" one place higher.
    return true;
}

// Empty digits stand for zero, and expand then leaves negative false.
struct Expansion {
    std::string digits;  // no trailing zeros
    int exponent = 0;
    bool negative = false;
};

// The value, its 18 digits, then the cut to N = min(P, e + decimals) digits, rounded half away
// from zero on those 18 digits.
Expansion expand(long double value, int precision, long long decimals) {
    Expansion result;
    if (value == 0) return result;

    const DecimalDigits full = eighteenDigits(value);
    // The digits before the point plus the wanted decimals, limited by the precision: 1234.5678
    // with 2 decimals has e = 4 and keeps 6 digits, giving 1234.57.
    const long long keep = std::min<long long>(precision, full.exponent + decimals);
    // Below zero, the value is less than a tenth of the last wanted place and cannot round up to
    // it. At exactly zero it still can, so that case goes on.
    if (keep < 0) return result;

    result.negative = std::signbit(value);
    result.exponent = full.exponent;
    if (keep < 18) {
        const auto count = static_cast<std::size_t>(keep);
        result.digits = full.digits.substr(0, count);
        if (full.digits[count] >= '5' && incrementLastPlace(result.digits)) {
            // All kept digits were nines: 9.996 with 2 decimals keeps 999, which carries to 1 with
            // the exponent raised from 1 to 2, so 10.00.
            result.digits.assign(1, '1');
            ++result.exponent;
        }
    } else {
        result.digits = full.digits;
    }

    while (!result.digits.empty() && result.digits.back() == '0') result.digits.pop_back();
    // Keeps a minus sign off a value that rounded to zero: -0.004 with 2 decimals gives 0.00.
    if (result.digits.empty()) result.negative = false;
    return result;
}

std::string generalLayout(const Expansion& x, int precision, const std::string& separator) {
    std::string text = x.negative ? "-" : "";
    const int e = x.exponent;
    const std::string& d = x.digits;
    // The exponent shown is e - 1, because one digit stands before the separator here. 0.0001 has
    // e = -3 and is still written out, while 0.00001 has e = -4 and becomes 1E-5.
    if (e > precision || e < -3) {
        text += d[0];
        if (d.size() > 1) text += separator + d.substr(1);
        text += 'E';
        if (e - 1 < 0) text += '-';
        text += std::to_string(std::abs(e - 1));
    } else if (e <= 0) {
        text += '0';
        if (!d.empty()) text += separator + std::string(static_cast<std::size_t>(-e), '0') + d;
    } else {
        const auto integerDigits = static_cast<std::size_t>(e);
        // Trailing zeros were stripped from d, so they are put back up to the units: "12" with e =
        // 4 gives 1200.
        for (std::size_t i = 0; i < integerDigits; ++i) text += i < d.size() ? d[i] : '0';
        if (d.size() > integerDigits) text += separator + d.substr(integerDigits);
    }
    return text;
}

int clampPrecision(int precision) { return std::clamp(precision, 2, 18); }

// Has to come before any digit work, which needs a finite value. NaN is written without a sign,
// infinity with its own.
bool special(long double value, std::string& text) {
    if (std::isnan(value)) {
        text = "NAN";
        return true;
    }
    if (std::isinf(value)) {
        text = value < 0 ? "-INF" : "INF";
        return true;
    }
    return false;
}

}  // namespace

DecimalDigits exactDigits(long double value) {
    DecimalDigits result;
    if (value == 0) return result;

    // magnitude = significand * 2^binaryExponent with an integer significand of at most 64 bits.
    int binaryExponent = 0;
    // The fraction lies in [0.5, 1), so scaled by 2^64 it fills the top bit of a uint64_t without
    // overflowing. As the value is not zero, the loop that strips factors of two ends: 2.5 becomes
    // 5 x 2^-1, then 25 with one decimal place.
    const long double fraction = std::frexp(std::fabs(value), &binaryExponent);
    auto significand = static_cast<uint64_t>(std::ldexp(fraction, 64));
    binaryExponent -= 64;
    while ((significand & 1) == 0) {
        significand >>= 1;
        ++binaryExponent;
    }

    // A negative power of two becomes exact decimals: m * 2^-k = m * 5^k / 10^k.
    BigDecimal scaled(significand);
    int decimalPlaces = 0;
    if (binaryExponent >= 0) {
        scaled.multiplyByPowerOfTwo(binaryExponent);
    } else {
        scaled.multiplyByPowerOfFive(-binaryExponent);
        decimalPlaces = -binaryExponent;
    }

    result.digits = scaled.toString();
    // Taken before the trailing zeros go, since it depends on the full length: 800 gives exponent
    // 3 and then the digits "8".
    result.exponent = static_cast<int>(result.digits.size()) - decimalPlaces;
    while (result.digits.back() == '0') result.digits.pop_back();
    return result;
}

DecimalDigits eighteenDigits(long double value) {
    DecimalDigits result = exactDigits(value);
    std::string& d = result.digits;
    if (d.size() > 18) {
        const char next = d[18];
        // The digits are exact, so a 5 followed by nothing but zeros is a true tie, and only then
        // does the parity of the 18th digit decide.
        const bool beyondHalf = d.find_first_not_of('0', 19) != std::string::npos;
        const bool odd = (d[17] - '0') % 2 == 1;
        d.resize(18);
        if (next > '5' || (next == '5' && (beyondHalf || odd))) {
            if (incrementLastPlace(d)) {
                d = "1" + std::string(17, '0');
                ++result.exponent;
            }
        }
    }
    // Pads short expansions, so that expand can index each of the 18 places.
    d.resize(18, '0');
    return result;
}

std::string fixedText(long double value, int precision, int digits, const std::string& decimalSeparator) {
    std::string text;
    if (special(value, text)) return text;
    precision = clampPrecision(precision);
    // The text never has more than 18 decimals, so the cut is made there too; cutting at the
    // unclamped count would leave digits past the 18th place with nowhere to go.
    const int decimals = std::min(digits, 18);
    const Expansion x = expand(value, precision, decimals);
    // The integer part has more digits than the precision allows, so the general layout takes
    // over: 123456 at precision 3 gives 1.23E5.
    if (x.exponent > precision) return generalLayout(x, precision, decimalSeparator);

    text.assign(x.negative ? 1 : 0, '-');
    const int e = x.exponent;
    std::size_t used = 0;
    if (e <= 0) {
        text += '0';
    } else {
        for (int i = 0; i < e; ++i, ++used) text += used < x.digits.size() ? x.digits[used] : '0';
    }
    if (decimals > 0) {
        // Zeros between the separator and the first digit: 0.05 has e = -1 and digits "5", so the
        // fraction is "05". The resize below can only lengthen it.
        std::string fraction = e < 0 ? std::string(static_cast<std::size_t>(-e), '0') : "";
        if (used < x.digits.size()) fraction += x.digits.substr(used);
        fraction.resize(std::max(fraction.size(), static_cast<std::size_t>(decimals)), '0');
        text += decimalSeparator + fraction;
    }
    return text;
}

std::string generalText(long double value, int precision, const std::string& decimalSeparator) {
    std::string text;
    if (special(value, text)) return text;
    precision = clampPrecision(precision);
    // A count of decimals so large that the precision is always the limit in expand; half of
    // LLONG_MAX leaves room to add the exponent without overflow.
    const Expansion x = expand(value, precision, LLONG_MAX / 2);
    return generalLayout(x, precision, decimalSeparator);
}

}  // namespace reference

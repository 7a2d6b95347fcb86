#include "text/number_format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int kMaxDigits = 18;

// A decimal expansion: magnitude = 0.d1 d2 d3 ... x 10^exponent. No trailing zeros; a zero has no
// digits, exponent 0 and is not negative.
struct Expansion {
    char digits[kMaxDigits];
    int count = 0;
    int exponent = 0;
    bool negative = false;
};

enum class Special { None, Infinite, NotANumber };

int clampPrecision(int precision)
{
    return precision < 2 ? 2 : (precision > kMaxDigits ? kMaxDigits : precision);
}

// 10^0 .. 10^38, the powers that fit in 128 bits.
constexpr auto kPowersOfTen = [] {
    struct Table {
        unsigned __int128 value[39];
    } table{};
    unsigned __int128 p = 1;
    for (int i = 0; i < 39; ++i, p *= 10)
        table.value[i] = p;
    return table;
}();

constexpr uint64_t kTenTo17 = 100'000'000'000'000'000ULL;
constexpr uint64_t kTenTo18 = 1'000'000'000'000'000'000ULL;

void writeEighteenDigits(uint64_t q, Expansion& x)
{
    for (int i = kMaxDigits - 1; i >= 0; --i) {
        x.digits[i] = static_cast<char>('0' + q % 10);
        q /= 10;
    }
    x.count = kMaxDigits;
}

// The correctly rounded 18 digits by exact integer arithmetic, for the magnitudes a dashboard
// shows (about 1e-21 up to 2^60). The value is m x 2^(e2-63) with the 64-bit significand m; it is
// scaled by 10^k into [10^17, 10^19) as a 192-bit product shifted right, and the bits shifted out
// decide the rounding. Returns false outside that range.
bool takeDigitsExactly(long double magnitude, Expansion& x)
{
    static_assert(std::numeric_limits<long double>::digits == 64, "x87 extended precision expected");
    unsigned char bytes[sizeof(long double)];
    std::memcpy(bytes, &magnitude, sizeof bytes);
    uint64_t m;
    std::memcpy(&m, bytes, sizeof m);
    const int biased = (bytes[8] | (bytes[9] << 8)) & 0x7fff;
    const int e2 = biased - 16383;  // magnitude is in [2^e2, 2^(e2+1))
    if (biased == 0 || !(m >> 63) || e2 < -69 || e2 > 59)
        return false;

    const int floorLog10 = (e2 * 78913) >> 18;  // floor(e2 * log10(2)) for this range
    const int k = 17 - floorLog10;              // magnitude x 10^k lies in [10^17, 10^19)
    const unsigned __int128 power = kPowersOfTen.value[k];
    const unsigned __int128 low = static_cast<unsigned __int128>(m) * static_cast<uint64_t>(power);
    const unsigned __int128 high = static_cast<unsigned __int128>(m) * static_cast<uint64_t>(power >> 64);
    uint64_t limb[4];
    limb[0] = static_cast<uint64_t>(low);
    const unsigned __int128 middle = (low >> 64) + static_cast<uint64_t>(high);
    limb[1] = static_cast<uint64_t>(middle);
    limb[2] = static_cast<uint64_t>((high >> 64) + (middle >> 64));
    limb[3] = 0;

    const int shift = 63 - e2;  // 4 .. 132: the product is scaled by 2^-shift
    const int word = shift / 64;
    const int bit = shift % 64;
    uint64_t q = limb[word] >> bit;
    if (bit != 0)
        q |= limb[word + 1] << (64 - bit);
    const int halfAt = shift - 1;
    const bool half = (limb[halfAt / 64] >> (halfAt % 64)) & 1;
    bool sticky = (limb[halfAt / 64] & ((uint64_t{1} << (halfAt % 64)) - 1)) != 0;
    for (int i = 0; i < halfAt / 64; ++i)
        sticky = sticky || limb[i] != 0;

    bool up;
    int exponent;
    if (q >= kTenTo18) {
        // Nineteen digits: the last one and the bits below decide.
        const uint64_t last = q % 10;
        q /= 10;
        const bool below = half || sticky;
        up = last > 5 || (last == 5 && (below || (q & 1)));
        exponent = 19 - k;
    } else {
        up = half && (sticky || (q & 1));
        exponent = kMaxDigits - k;
    }
    if (up && ++q == kTenTo18) {
        q = kTenTo17;
        ++exponent;
    }
    writeEighteenDigits(q, x);
    x.exponent = exponent;
    return true;
}

// The 18 significant digits of |value|, correctly rounded (ties to even), and its exponent.
void takeDigits(long double magnitude, Expansion& x)
{
    if (takeDigitsExactly(magnitude, x))
        return;
    // "d.ddddddddddddddddde+XX": the library's conversion is correctly rounded for the 80-bit type.
    char text[48];
    const auto result = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific,
                                      kMaxDigits - 1);
    const char* p = text;
    x.digits[0] = *p++;
    ++p;  // the library's decimal point
    std::memcpy(x.digits + 1, p, kMaxDigits - 1);
    p += kMaxDigits - 1;
    ++p;  // 'e'
    const bool negativeExponent = *p++ == '-';
    int exponent = 0;
    std::from_chars(p, result.ptr, exponent);
    x.exponent = (negativeExponent ? -exponent : exponent) + 1;
    x.count = kMaxDigits;
}

void dropTrailingZeros(Expansion& x)
{
    while (x.count > 0 && x.digits[x.count - 1] == '0')
        --x.count;
    if (x.count == 0)
        x.negative = false;
}

// Keeps `keep` digits, rounding half away from zero on the 18-digit expansion. The caller drops
// the trailing zeros.
void roundTo(Expansion& x, int keep)
{
    if (keep < 0) {
        x.count = 0;
        x.exponent = 0;
        x.negative = false;
        return;
    }
    if (keep >= x.count)
        return;
    const bool up = x.digits[keep] >= '5';
    x.count = keep;
    if (up) {
        int i = keep - 1;
        while (i >= 0 && x.digits[i] == '9') {
            x.digits[i] = '0';
            --i;
        }
        if (i >= 0) {
            ++x.digits[i];
        } else {
            // Carry out of the first digit: 0.999 -> 0.1 x 10^(e+1).
            x.digits[0] = '1';
            x.count = 1;
            ++x.exponent;
        }
    }
}

// Steps shared by both real conversions. Returns Special::None with the expansion filled in, or
// the kind of special value.
Special expand(long double value, int precision, int decimals, Expansion& x)
{
    if (std::isnan(value))
        return Special::NotANumber;
    if (std::isinf(value))
        return Special::Infinite;
    x.negative = std::signbit(value);
    if (value == 0) {
        x.count = 0;
        x.exponent = 0;
        x.negative = false;
        return Special::None;
    }
    takeDigits(std::fabs(value), x);
    const long long limit = static_cast<long long>(x.exponent) + decimals;
    roundTo(x, static_cast<int>(limit < precision ? limit : precision));
    dropTrailingZeros(x);
    return Special::None;
}

std::string specialText(Special kind, bool negative)
{
    if (kind == Special::NotANumber)
        return "NAN";
    return negative ? "-INF" : "INF";
}

void appendZeros(std::string& out, int n)
{
    if (n > 0)
        out.append(static_cast<size_t>(n), '0');
}

void appendUnsigned(std::string& out, unsigned value)
{
    char text[16];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void layoutGeneral(const Expansion& x, int precision, const RegionalSettings& regional, std::string& out)
{
    if (x.negative)
        out += '-';
    if (x.count == 0) {
        out += '0';
        return;
    }
    const int e = x.exponent;
    if (e > precision || e < -3) {
        out += x.digits[0];
        if (x.count > 1) {
            out += regional.decimalSeparator;
            out.append(x.digits + 1, static_cast<size_t>(x.count - 1));
        }
        out += 'E';
        const int power = e - 1;
        if (power < 0)
            out += '-';
        appendUnsigned(out, static_cast<unsigned>(power < 0 ? -power : power));
        return;
    }
    if (e <= 0) {
        out += '0';
        out += regional.decimalSeparator;
        appendZeros(out, -e);
        out.append(x.digits, static_cast<size_t>(x.count));
        return;
    }
    const int integerDigits = e < x.count ? e : x.count;
    out.append(x.digits, static_cast<size_t>(integerDigits));
    appendZeros(out, e - integerDigits);
    if (x.count > e) {
        out += regional.decimalSeparator;
        out.append(x.digits + e, static_cast<size_t>(x.count - e));
    }
}

void layoutFixed(const Expansion& x, int decimals, const RegionalSettings& regional, std::string& out)
{
    if (x.negative)
        out += '-';
    const int e = x.exponent;
    int used = 0;
    if (e <= 0) {
        out += '0';
    } else {
        used = e < x.count ? e : x.count;
        out.append(x.digits, static_cast<size_t>(used));
        appendZeros(out, e - used);
    }
    if (decimals <= 0)
        return;
    out += regional.decimalSeparator;
    int written = 0;
    if (e < 0) {
        const int zeros = -e < decimals ? -e : decimals;
        appendZeros(out, zeros);
        written = zeros;
    }
    int rest = x.count - used;
    if (rest > decimals - written)
        rest = decimals - written;  // never happens after rounding; keeps the width exact regardless
    if (rest > 0) {
        out.append(x.digits + used, static_cast<size_t>(rest));
        written += rest;
    }
    appendZeros(out, decimals - written);
}

RegionalSettings& currentSlot()
{
    static RegionalSettings regional = systemRegionalSettings();
    return regional;
}

void appendTwoDigits(std::string& out, int value)
{
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

}  // namespace

const RegionalSettings& currentRegionalSettings()
{
    return currentSlot();
}

void setCurrentRegionalSettings(const RegionalSettings& regional)
{
    currentSlot() = regional;
}

std::string formatFixed(long double value, int precision, int digits, const RegionalSettings& regional)
{
    precision = clampPrecision(precision);
    const int decimals = digits < 0 ? 0 : (digits > kMaxDigits ? kMaxDigits : digits);
    Expansion x;
    if (const Special kind = expand(value, precision, decimals, x); kind != Special::None)
        return specialText(kind, std::signbit(value));
    std::string out;
    if (x.exponent > precision)
        layoutGeneral(x, precision, regional, out);
    else
        layoutFixed(x, decimals, regional, out);
    return out;
}

std::string formatGeneral(long double value, int precision, const RegionalSettings& regional)
{
    precision = clampPrecision(precision);
    Expansion x;
    // Unlimited decimals: the precision alone decides how many digits stay.
    if (const Special kind = expand(value, precision, 9999, x); kind != Special::None)
        return specialText(kind, std::signbit(value));
    std::string out;
    layoutGeneral(x, precision, regional, out);
    return out;
}

std::string formatInteger(int32_t value)
{
    char text[16];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string formatTimeOfDay(double dateTime, const RegionalSettings& regional)
{
    constexpr long long kMsPerDay = 86'400'000;
    // nearbyint rounds in the current mode, which is to nearest with ties to even.
    long long ms = static_cast<long long>(std::nearbyint(dateTime * static_cast<double>(kMsPerDay)));
    if (ms < 0)
        ms = -ms;
    ms %= kMsPerDay;
    const int hour = static_cast<int>(ms / 3'600'000);
    const int minute = static_cast<int>(ms / 60'000 % 60);
    const int second = static_cast<int>(ms / 1000 % 60);

    int shownHour = hour;
    const std::string* designator = nullptr;
    if (!regional.twentyFourHourClock) {
        designator = hour < 12 ? &regional.amDesignator : &regional.pmDesignator;
        shownHour = hour % 12 == 0 ? 12 : hour % 12;
    }

    std::string out;
    if (designator && regional.designatorBeforeTime) {
        out += *designator;
        out += ' ';
    }
    if (regional.leadingZeroHours || shownHour >= 10)
        appendTwoDigits(out, shownHour);
    else
        out += static_cast<char>('0' + shownHour);
    out += regional.timeSeparator;
    appendTwoDigits(out, minute);
    out += regional.timeSeparator;
    appendTwoDigits(out, second);
    if (designator && !regional.designatorBeforeTime) {
        out += ' ';
        out += *designator;
    }
    return out;
}

// Seeded random comparison of formatFixed and formatGeneral against the exact-arithmetic reference.
// The values are drawn to land where conversions go wrong: near decimal ties, on nines that carry,
// at powers of ten, in widened single and double values and across the whole exponent range.
// VARNOK_FORMAT_SEED replays another sequence.
#include "text/number_format.h"
#include "reference_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace {

constexpr uint64_t kDefaultSeed = 0x5EED0F0A7;
constexpr int kValueCount = 150000;
constexpr int kReportedMismatches = 20;

uint64_t seed() {
    if (const char* text = std::getenv("VARNOK_FORMAT_SEED")) return std::strtoull(text, nullptr, 0);
    return kDefaultSeed;
}

// Powers of ten up to 10^27 are exact in extended precision (5^27 < 2^64), so a quotient or
// product with one of them is a single correctly rounded operation: the value a decimal literal
// would have.
const std::array<long double, 28>& exactPowersOfTen() {
    static const std::array<long double, 28> powers = [] {
        std::array<long double, 28> p{};
        p[0] = 1;
        for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
        return p;
    }();
    return powers;
}

class ValueSource {
public:
    explicit ValueSource(uint64_t seed) : random_(seed) {}

    long double next() {
        // Shares out of 100 draws.
        const uint64_t kind = below(100);
        long double value = 0;
        if (kind < 20) value = anyMagnitude();
        else if (kind < 35) value = decimal(wholeNumber(1 + below(18)), between(-25, 25));
        else if (kind < 50) value = nearTie();
        else if (kind < 58) value = static_cast<float>(pick());
        else if (kind < 68) value = static_cast<double>(pick());
        else if (kind < 76) value = integer();
        else if (kind < 86) value = nearPowerOfTen();
        else if (kind < 96) value = dashboardFigure();
        else if (kind < 99) value = tiny();
        else value = unusual();
        return below(2) != 0 ? -value : value;
    }

    int between(int low, int high) { return low + static_cast<int>(below(static_cast<uint64_t>(high - low + 1))); }

private:
    uint64_t below(uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(random_); }

    // A full 64-bit significand at a binary exponent spanning about 1e-25 to 1e25.
    long double anyMagnitude() {
        const uint64_t significand = random_() | (uint64_t{1} << 63);
        return std::ldexp(static_cast<long double>(significand), between(-148, 20));
    }

    // A whole number of exactly `digitCount` digits.
    uint64_t wholeNumber(uint64_t digitCount) {
        const auto& ten = exactPowersOfTen();
        const auto low = static_cast<uint64_t>(ten[digitCount - 1]);
        return low + below(static_cast<uint64_t>(ten[digitCount]) - low);
    }

    // mantissa x 10^exponent, as the nearest extended value.
    static long double decimal(uint64_t mantissa, int exponent) {
        const auto& ten = exactPowersOfTen();
        const long double m = static_cast<long double>(mantissa);
        if (exponent >= 0) return exponent <= 27 ? m * ten[exponent] : m * ten[27] * ten[exponent - 27];
        return -exponent <= 27 ? m / ten[-exponent] : m / ten[27] / ten[-exponent - 27];
    }

    // Digits ending in 5 (a tie for the cut one place earlier), nudged by a few units in the last
    // binary place so that the exact value falls either side of it.
    long double nearTie() {
        const uint64_t digitCount = 1 + below(17);
        const uint64_t mantissa = wholeNumber(digitCount) / 10 * 10 + 5;
        long double value = decimal(mantissa, between(-30, 10));
        return nudge(value, between(-3, 3));
    }

    // Powers of ten and the runs of nines just under them that carry into them.
    long double nearPowerOfTen() {
        const int exponent = between(-25, 25);
        if (below(2) == 0) return nudge(decimal(1, exponent), between(-3, 3));
        const uint64_t nines = 1 + below(18);
        const auto& ten = exactPowersOfTen();
        const auto all = static_cast<uint64_t>(ten[nines]);
        const uint64_t mantissa = below(2) == 0 ? all - 1 : all - 5;  // 999...9 or 999...5
        return decimal(mantissa, exponent - static_cast<int>(nines));
    }

    long double integer() {
        const uint64_t bits = random_() >> below(64);
        return static_cast<long double>(bits);
    }

    // Distances, litres and injector times as the dashboard holds them: extended arithmetic,
    // hundredths truncated toward zero.
    long double dashboardFigure() {
        const long double raw = std::ldexp(static_cast<long double>(random_()), -64) * decimal(1, between(-3, 6));
        if (below(2) == 0) return raw;
        return std::trunc(raw * 100.0L) * 0.01L;
    }

    // Magnitudes whose first digit is beyond any D, so they round to zero or to one last unit.
    long double tiny() { return decimal(wholeNumber(1 + below(18)), between(-45, -19)); }

    long double unusual() {
        switch (below(8)) {
            case 0: return 0.0L;
            case 1: return std::numeric_limits<long double>::infinity();
            case 2: return std::numeric_limits<long double>::quiet_NaN();
            case 3: return LDBL_MAX;
            case 4: return LDBL_TRUE_MIN * static_cast<long double>(1 + below(1000));
            case 5: return LDBL_MIN;
            default: {
                // Anywhere in the exponent range; the reference is slow out there, so these are few.
                const uint64_t significand = random_() | (uint64_t{1} << 63);
                return std::ldexp(static_cast<long double>(significand), between(-16400, 16300));
            }
        }
    }

    // One of the other kinds, for the widened single and double values.
    long double pick() {
        switch (below(4)) {
            case 0: return anyMagnitude();
            case 1: return decimal(wholeNumber(1 + below(9)), between(-12, 8));
            case 2: return nearTie();
            default: return dashboardFigure();
        }
    }

    long double nudge(long double value, int steps) {
        const long double toward = steps < 0 ? 0.0L : std::numeric_limits<long double>::infinity();
        for (int i = 0; i < std::abs(steps); ++i) value = std::nextafter(value, toward);
        return value;
    }

    std::mt19937_64 random_;
};

std::string describe(long double value) {
    char text[128];
    std::snprintf(text, sizeof text, "%La = %.25Lg", value, value);
    return text;
}

RegionalSettings withSeparator(const char* separator) {
    RegionalSettings regional;
    regional.decimalSeparator = separator;
    return regional;
}

TEST(NumberFormatRandom, FixedMatchesReference) {
    const uint64_t s = seed();
    std::printf("seed %#llx, %d values\n", static_cast<unsigned long long>(s), kValueCount);
    ValueSource source(s);
    const RegionalSettings point = withSeparator(".");
    const RegionalSettings comma = withSeparator(",");
    int mismatches = 0;
    for (int i = 0; i < kValueCount; ++i) {
        const long double value = source.next();
        const int precision = source.between(1, 20);
        const int digits = source.between(0, 20);
        const bool useComma = source.between(0, 3) == 0;
        const RegionalSettings& regional = useComma ? comma : point;
        const std::string expected = reference::fixedText(value, precision, digits, regional.decimalSeparator);
        const std::string actual = formatFixed(value, precision, digits, regional);
        if (actual != expected && ++mismatches <= kReportedMismatches) {
            ADD_FAILURE() << "formatFixed(" << describe(value) << ", P " << precision << ", D " << digits
                          << ", separator '" << regional.decimalSeparator << "')\n  expected " << expected
                          << "\n  actual   " << actual;
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << kValueCount << " values (seed " << s << ")";
}

TEST(NumberFormatRandom, GeneralMatchesReference) {
    const uint64_t s = seed() + 1;
    std::printf("seed %#llx, %d values\n", static_cast<unsigned long long>(s), kValueCount);
    ValueSource source(s);
    const RegionalSettings point = withSeparator(".");
    const RegionalSettings comma = withSeparator(",");
    int mismatches = 0;
    for (int i = 0; i < kValueCount; ++i) {
        const long double value = source.next();
        const int precision = source.between(1, 20);
        const bool useComma = source.between(0, 3) == 0;
        const RegionalSettings& regional = useComma ? comma : point;
        const std::string expected = reference::generalText(value, precision, regional.decimalSeparator);
        const std::string actual = formatGeneral(value, precision, regional);
        if (actual != expected && ++mismatches <= kReportedMismatches) {
            ADD_FAILURE() << "formatGeneral(" << describe(value) << ", P " << precision << ", separator '"
                          << regional.decimalSeparator << "')\n  expected " << expected << "\n  actual   "
                          << actual;
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << kValueCount << " values (seed " << s << ")";
}

// The reference is only worth comparing against if its digits are right; these are known
// independently (the float.h constants, the exact binary fractions).
TEST(NumberFormatReference, EighteenDigitsOfKnownValues) {
    struct Known {
        long double value;
        const char* digits;
        int exponent;
    };
    const Known cases[] = {
        {0.1f, "100000001490116119", 0},  // 0.100000001490116119384765625
        {0.1, "100000000000000006", 0},   // 0.1000000000000000055511151231257827...
        {0.5L, "500000000000000000", 0},
        {1e18L, "100000000000000000", 19},
        {1000000000000000005.0L, "100000000000000000", 19},  // tie, to even
        {1000000000000000015.0L, "100000000000000002", 19},  // tie, to even
        {999999999999999999.5L, "100000000000000000", 19},   // tie carries out of all nines
        {LDBL_MAX, "118973149535723177", 4933},
        {LDBL_MIN, "336210314311209351", -4931},
        {LDBL_TRUE_MIN, "364519953188247460", -4950},
    };
    for (const Known& k : cases) {
        SCOPED_TRACE(describe(k.value));
        const reference::DecimalDigits d = reference::eighteenDigits(k.value);
        EXPECT_EQ(d.digits, k.digits);
        EXPECT_EQ(d.exponent, k.exponent);
    }
}

}  // namespace

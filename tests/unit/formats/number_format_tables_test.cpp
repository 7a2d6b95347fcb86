// Case tables for formatFixed and formatGeneral, grouped by behaviour. Every table is written with
// a point and runs once with a point and once with a comma as the decimal separator.
#include "text/number_format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

struct FixedCase {
    long double value;
    int precision;
    int digits;
    const char* text;
};

struct GeneralCase {
    long double value;
    int precision;
    const char* text;
};

constexpr long double kInf = std::numeric_limits<long double>::infinity();
constexpr long double kNan = std::numeric_limits<long double>::quiet_NaN();

// Widened exactly, as figures held in single or double precision reach the conversions.
constexpr long double single(float value) { return value; }
constexpr long double twice(double value) { return value; }

class NumberFormatTables : public ::testing::TestWithParam<const char*> {
protected:
    RegionalSettings regional() const {
        RegionalSettings settings;
        settings.decimalSeparator = GetParam();
        return settings;
    }

    std::string withSeparator(std::string text) const {
        for (std::size_t at = text.find('.'); at != std::string::npos; at = text.find('.', at + 1)) {
            text.replace(at, 1, GetParam());
        }
        return text;
    }

    void checkFixed(const std::vector<FixedCase>& cases) const {
        const RegionalSettings settings = regional();
        for (const FixedCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << "formatFixed(" << static_cast<double>(c.value) << " ["
                                              << hex(c.value) << "], " << c.precision << ", " << c.digits << ")");
            EXPECT_EQ(formatFixed(c.value, c.precision, c.digits, settings), withSeparator(c.text));
        }
    }

    void checkGeneral(const std::vector<GeneralCase>& cases) const {
        const RegionalSettings settings = regional();
        for (const GeneralCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << "formatGeneral(" << static_cast<double>(c.value) << " ["
                                              << hex(c.value) << "], " << c.precision << ")");
            EXPECT_EQ(formatGeneral(c.value, c.precision, settings), withSeparator(c.text));
        }
    }

private:
    static std::string hex(long double value) {
        char text[64];
        std::snprintf(text, sizeof text, "%La", value);
        return text;
    }
};

INSTANTIATE_TEST_SUITE_P(Separator, NumberFormatTables, ::testing::Values(".", ","),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "." ? "Point" : "Comma";
                         });

// The figures the dashboard shows, and where the fixed layout fills, cuts and falls back.
TEST_P(NumberFormatTables, FixedLayoutRows) {
    checkFixed({
        {0.0L, 5, 2, "0.00"},
        {1.23L, 5, 2, "1.23"},
        {1234.56L, 5, 2, "1234.60"},    // five significant digits, the sixth place filled with 0
        {12345.67L, 5, 2, "12346.00"},  // likewise: no decimals left to show
        {99999.99L, 5, 2, "1E5"},       // rounds up to six integer digits, more than P: scientific
        {123456.78L, 5, 2, "1.2346E5"},
        {12.34L, 4, 2, "12.34"},
        {123.45L, 4, 2, "123.50"},
        {12345.67L, 4, 2, "1.235E4"},
        {0.0L, 1, 3, "0.000"},
        {0.456L, 1, 3, "0.460"},  // P = 1 acts as 2
        {1.234L, 1, 3, "1.200"},
        {12.345L, 1, 3, "12.000"},
        {123.4L, 1, 3, "1.2E2"},
        {0.0123456789L, 8, 6, "0.012346"},
        {0.0000004L, 8, 6, "0.000000"},
        {-0.001L, 6, 2, "0.00"},  // rounded to zero: no minus sign
        {-0.01L, 6, 2, "-0.01"},
        // The integer part is filled with zeros where the digits run out.
        {10000.0L, 5, 1, "10000.0"},
        {100.0L, 3, 2, "100.00"},
        {123.0L, 5, 2, "123.00"},
        {99999.0L, 5, 2, "99999.00"},
        {100000.0L, 5, 2, "1E5"},  // six integer digits never fit in P = 5
        {0.05L, 5, 2, "0.05"},
        {0.000123L, 2, 6, "0.000120"},
        {1e-7L, 18, 18, "0.000000100000000000"},
        {12.5L, 5, 0, "13"},  // no decimals: no separator either
        {0.4L, 5, 0, "0"},
        // The 18 digits of the widened value show once P and D allow them.
        {single(0.1f), 18, 18, "0.100000001490116119"},
        {twice(0.1), 18, 18, "0.100000000000000006"},  // the double is 0.1000000000000000055511...
        {0.1L, 18, 18, "0.100000000000000000"},
    });
}

TEST_P(NumberFormatTables, GeneralLayoutRows) {
    checkGeneral({
        {0.0L, 15, "0"},
        {single(1440.0f), 15, "1440"},
        {single(0.1f), 15, "0.100000001490116"},     // the exact single-precision value shows
        {single(123456.7f), 15, "123456.703125"},    // likewise
        {single(12.3456f), 15, "12.3456001281738"},  // likewise
        {1234.567890123456L, 15, "1234.56789012346"},
        {2.0L / 3.0L, 15, "0.666666666666667"},
        {0.0001L, 15, "0.0001"},
        {0.00005L, 15, "5E-5"},
        {1e15L, 15, "1E15"},
        {0.0L, 7, "0"},
        {-1.5L, 15, "-1.5"},
        {25.0L, 15, "25"},
        {123456.0L, 15, "123456"},
        {-0.25L, 15, "-0.25"},
    });
}

// Rounding up ripples through nines; a carry out of the first digit raises the exponent, which can
// push the fixed layout into scientific form.
TEST_P(NumberFormatTables, Carrying) {
    checkFixed({
        {9.995L, 5, 2, "10.00"},
        {-9.995L, 5, 2, "-10.00"},
        {0.9999L, 3, 2, "1.00"},
        {0.995L, 2, 2, "1.00"},
        {999.95L, 4, 2, "1000.00"},  // four integer digits still fit in P = 4
        {9999.5L, 4, 2, "1E4"},      // five do not
        {99999.995L, 5, 2, "1E5"},
        {0.0095L, 5, 2, "0.01"},  // no digit is kept (N = 0); the carry alone makes 0.01
        {0.005L, 5, 2, "0.01"},
        {0.0049999L, 5, 2, "0.00"},
        {0.0000005L, 8, 6, "0.000001"},
    });
    checkGeneral({
        {9.9999999999999999L, 15, "10"},
        {999999999999999.5L, 15, "1E15"},  // the carry makes 16 integer digits
        {0.00099999999999999999L, 15, "0.001"},
        {-0.099999999999999999L, 15, "-0.1"},
        {0.00009999999999999999L, 15, "0.0001"},  // carried across the bound into plain form
        {99.5L, 2, "1E2"},
        {9.96L, 2, "10"},
    });
}

// The cut is rounded half away from zero, decided on the 18-digit expansion rather than on the
// exact binary value; the 18 digits themselves are the correctly rounded ones (ties to even).
TEST_P(NumberFormatTables, HalfWayOn18Digits) {
    const long double belowEighth = std::nextafter(0.125L, 0.0L);  // 0.125 - 2^-67
    const long double wellBelowEighth = 0.125L - std::ldexp(1.0L, -60);
    checkGeneral({
        {0.125L, 2, "0.13"},  // half away, not to even
        {-0.125L, 2, "-0.13"},
        {0.375L, 2, "0.38"},
        {belowEighth, 2, "0.13"},  // binary 0.12499999999999999999322..., 18 digits 125000000000000000
        {wellBelowEighth, 2, "0.12"},      // 0.12499999999999999913..., 18 digits 124999999999999999
        {twice(0.285), 2, "0.28"},         // the double is 0.284999999999999975575...
        {0.285L, 2, "0.29"},               // the extended value's 18 digits are 285000000000000000
        {twice(1.005), 3, "1"},            // the double is 1.00499999999999989341...
        {1.005L, 3, "1.01"},
        // Ties at the 19th digit go to even when the 18 digits are made...
        {1000000000000000005.0L, 18, "1E18"},
        {1000000000000000015.0L, 18, "1.00000000000000002E18"},
        {1000000000000000025.0L, 18, "1.00000000000000002E18"},
        {1000000000000000049.0L, 18, "1.00000000000000005E18"},
        // ...and the cut then sees that 5, although the exact value's 18th digit is a 4.
        {1000000000000000049.0L, 17, "1.0000000000000001E18"},
        {1000000000000000045.0L, 17, "1E18"},  // 18 digits ...04: the tie went to even
    });
    checkFixed({
        {2.5L, 5, 0, "3"},
        {3.5L, 5, 0, "4"},
        {-2.5L, 5, 0, "-3"},
        {0.125L, 5, 2, "0.13"},
        {belowEighth, 5, 2, "0.13"},
        {wellBelowEighth, 5, 2, "0.12"},
        {twice(0.285), 5, 2, "0.28"},
        {0.285L, 5, 2, "0.29"},
        {twice(1.005), 5, 2, "1.00"},
        {1.005L, 5, 2, "1.01"},
        {twice(9.995), 5, 2, "9.99"},  // the double is 9.99499999999999921840...
        {single(2.675f), 5, 2, "2.67"},  // the single is 2.67499995231628...
    });
}

// General layout: plain from 0.0001 up to P integer digits, scientific outside.
TEST_P(NumberFormatTables, ExponentBounds) {
    checkGeneral({
        {0.0001L, 15, "0.0001"},
        {0.00012345L, 15, "0.00012345"},
        {0.00005L, 15, "5E-5"},
        {0.000099999L, 15, "9.9999E-5"},
        {-0.00005L, 15, "-5E-5"},
        {1.5e-10L, 15, "1.5E-10"},
        {-1e-25L, 15, "-1E-25"},
        {999999999999999.0L, 15, "999999999999999"},
        {123456789012345.0L, 15, "123456789012345"},
        {1e15L, 15, "1E15"},
        {1234567890123456.0L, 15, "1.23456789012346E15"},
        {1e16L, 15, "1E16"},
        {1e25L, 15, "1E25"},
        {99.0L, 2, "99"},
        {100.0L, 2, "1E2"},  // an integer, but e = 3 > P
        {123456789012345678.0L, 18, "123456789012345678"},
        {1e18L, 18, "1E18"},
        {LDBL_MAX, 15, "1.18973149535723E4932"},
        {LDBL_TRUE_MIN, 15, "3.64519953188247E-4951"},
        {LDBL_MIN, 18, "3.36210314311209351E-4932"},
    });
    checkFixed({
        {1e20L, 18, 2, "1E20"},
        {1.5e-10L, 5, 18, "0.000000000150000000"},
    });
}

// A value that becomes zero by rounding never shows a minus sign.
TEST_P(NumberFormatTables, NegativeRoundedToZero) {
    checkFixed({
        {-0.001L, 6, 2, "0.00"},
        {-0.004L, 5, 2, "0.00"},
        {-0.005L, 5, 2, "-0.01"},
        {-0.0000004L, 8, 6, "0.000000"},
        {-1e-30L, 5, 2, "0.00"},  // nothing within reach of two decimals
        {-0.4L, 5, 0, "0"},
        {-0.5L, 5, 0, "-1"},
        {-LDBL_TRUE_MIN, 18, 18, "0.000000000000000000"},
    });
}

TEST_P(NumberFormatTables, ZeroAndSpecialValues) {
    const long double negativeNan = std::copysign(kNan, -1.0L);
    checkFixed({
        {0.0L, 5, 2, "0.00"},
        {-0.0L, 5, 2, "0.00"},
        {-0.0L, 1, 3, "0.000"},
        {-0.0L, 5, 0, "0"},
        {kInf, 5, 2, "INF"},
        {-kInf, 5, 2, "-INF"},
        {kNan, 5, 2, "NAN"},
        {negativeNan, 5, 2, "NAN"},  // never signed
        {kInf, 18, 18, "INF"},
    });
    checkGeneral({
        {0.0L, 15, "0"},
        {-0.0L, 15, "0"},
        {-0.0L, 2, "0"},
        {kInf, 15, "INF"},
        {-kInf, 15, "-INF"},
        {kNan, 15, "NAN"},
        {negativeNan, 15, "NAN"},
        {-kInf, 2, "-INF"},
    });
}

// Precision below 2 counts as 2, above 18 as 18.
TEST_P(NumberFormatTables, PrecisionClamp) {
    checkFixed({
        {0.456L, 1, 3, "0.460"},
        {0.456L, 0, 3, "0.460"},
        {0.456L, -7, 3, "0.460"},
        {123.4L, 0, 3, "1.2E2"},
        {2.0L / 3.0L, 19, 18, "0.666666666666666667"},
        {2.0L / 3.0L, 100, 18, "0.666666666666666667"},
        {123456789012345678.0L, 20, 2, "123456789012345678.00"},
    });
    checkGeneral({
        {123.0L, 1, "1.2E2"},
        {123.0L, 0, "1.2E2"},
        {123.0L, -1, "1.2E2"},
        {0.125L, 1, "0.13"},
        {1.0L / 3.0L, 17, "0.33333333333333333"},
        {2.0L / 3.0L, 18, "0.666666666666666667"},
        {2.0L / 3.0L, 19, "0.666666666666666667"},
        {2.0L / 3.0L, 20, "0.666666666666666667"},
        {1234567890123456789.0L, 20, "1.23456789012345679E18"},
    });
}

// The fixed layout shows at most 18 decimals however many are asked for.
TEST_P(NumberFormatTables, DecimalsClamp) {
    checkFixed({
        {0.5L, 18, 20, "0.500000000000000000"},
        {1.0L / 3.0L, 5, 25, "0.333330000000000000"},
        {2.0L / 3.0L, 18, 19, "0.666666666666666667"},
        {1.0L, 2, 1000, "1.000000000000000000"},
        // With only 18 places the value is cut, and rounded, at the 18th decimal.
        {5e-19L, 5, 20, "0.000000000000000001"},
        {4e-19L, 5, 20, "0.000000000000000000"},
        {1.25e-17L, 5, 20, "0.000000000000000013"},
    });
}

}  // namespace

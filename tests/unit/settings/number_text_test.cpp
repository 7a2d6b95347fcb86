#include "text/number_text.h"

#include "platform/exceptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Built with append: GCC 12 warns falsely (-Wrestrict) on "'" + std::string(...) chains.
std::string message(std::string_view text, std::string_view suffix)
{
    std::string m;
    m.append(1, '\'').append(text).append("' ").append(suffix);
    return m;
}

template <typename F>
std::string convertError(F f)
{
    try {
        f();
    } catch (const EConvertError& e) {
        return e.what();
    }
    return "(converted)";
}

TEST(NumberText, DecimalTextsThatConvert)
{
    struct Case {
        const char* text;
        const char* separator;
        double asDouble;
        float asFloat;
    } cases[] = {
        {"12.34", ".", 12.34, 12.34f},
        {"12,34", ",", 12.34, 12.34f},
        {"  -0.02455\t", ".", -0.02455, -0.02455f},
        {"+5", ".", 5, 5},
        {"5.", ".", 5, 5},
        {".5", ".", 0.5, 0.5f},
        {"1e3", ".", 1000, 1000},
        {"1E+3", ".", 1000, 1000},
        {"2,5e-1", ",", 0.25, 0.25f},
        {"0", ".", 0, 0},
        {"000123.4500", ".", 123.45, 123.45f},
        // A separator of more than one byte (UTF-8), as some locales have.
        {"3\xD9\xAB" "5", "\xD9\xAB", 3.5, 3.5f},
        // Exactly representable in double but halfway-and-a-hair for float: converting through
        // double would land on the midpoint and round down to 1.
        {"1.000000059604644776", ".", 1.000000059604644776, 1.00000011920928955078125f},
        // Too small for the width: the nearest value, not an error.
        {"1e-50", ".", 1e-50, 0.0f},
        {"-1e-400", ".", -0.0, -0.0f},
        {"1e-45", ".", 1e-45, std::numeric_limits<float>::denorm_min()},
        {"3.4028234e38", ".", 3.4028234e38, std::numeric_limits<float>::max()},
        {"0e99999999999999999999", ".", 0, 0},
        {"0.000000000000000000000000000000000000000000000000000000000001e60", ".", 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(textToDouble(c.text, c.separator), c.asDouble) << c.text;
        EXPECT_EQ(textToFloat(c.text, c.separator), c.asFloat) << c.text;
        EXPECT_EQ(std::signbit(textToFloat(c.text, c.separator)), std::signbit(c.asFloat)) << c.text;
    }
}

TEST(NumberText, DecimalTextsThatDoNotConvertNameTheText)
{
    struct Case {
        const char* text;
        const char* separator;
    } cases[] = {
        {"", "."},            // a missing k_rashod / k_dist
        {"   ", "."},
        {"12.34", ","},       // the other separator
        {"12,34", "."},
        {"1,234.5", "."},     // no grouping
        {"1 234", "."},
        {"INF", "."}, {"-inf", "."}, {"NAN", "."}, {"nan", "."}, {"Infinity", "."},
        {"0x10", "."},
        {"1e", "."}, {"1e+", "."}, {"e5", "."}, {".", "."}, {"-", "."}, {"+-1", "."},
        {"1.2.3", "."}, {"12a", "."}, {"1e5.5", "."},
        {"1e400", "."},       // beyond double
        {"-1e309", "."},
    };
    for (const Case& c : cases) {
        const std::string expected = message(c.text, "is not a valid floating point value");
        EXPECT_EQ(convertError([&] { textToDouble(c.text, c.separator); }), expected);
        EXPECT_EQ(convertError([&] { textToFloat(c.text, c.separator); }), expected);
    }
}

TEST(NumberText, FloatWidthOverflowDoesNotConvert)
{
    // Fine for double, too large for single precision; 3.40282356779733661637539395458142568448e38
    // is the exact midpoint above the largest float, which rounds to infinity.
    for (const char* text : {"3.5e38", "-1e39", "3.40282356779733661637539395458142568448e38"}) {
        EXPECT_TRUE(std::isfinite(textToDouble(text, ".")));
        EXPECT_EQ(convertError([&] { textToFloat(text, "."); }),
                  message(text, "is not a valid floating point value"));
    }
}

TEST(NumberText, Integers)
{
    struct Good {
        const char* text;
        int32_t value;
    } good[] = {
        {"0", 0}, {"-5", -5}, {"+7", 7}, {" 2552 ", 2552}, {"0000042", 42},
        {"2147483647", 2147483647}, {"-2147483648", std::numeric_limits<int32_t>::min()},
    };
    for (const Good& g : good)
        EXPECT_EQ(textToInt32(g.text), g.value) << g.text;

    for (const char* bad : {"12.0", "", "-", "+", "1e3", "2147483648", "-2147483649",
                            "99999999999999999999", "0x10", "$10", "1 2", "--1", "12,0"}) {
        EXPECT_EQ(convertError([&] { textToInt32(bad); }),
                  message(bad, "is not a valid integer value"));
    }
}

// Every float's shortest round-trip text (with both separators) converts back to the same float;
// a conversion that went through double would miss some of these.
TEST(NumberText, FloatTextsComeBackExactly)
{
    uint32_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 1664525u + 1013904223u;
        float f;
        std::memcpy(&f, &state, sizeof f);
        if (!std::isfinite(f))
            continue;
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(f));
        std::string text = buffer;
        ASSERT_EQ(textToFloat(text, "."), f) << text;
        if (auto dot = text.find('.'); dot != std::string::npos)
            text[dot] = ',';
        ASSERT_EQ(textToFloat(text, ","), f) << text;
    }
}

}  // namespace

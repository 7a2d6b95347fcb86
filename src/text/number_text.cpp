#include "text/number_text.h"

#include "platform/exceptions.h"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

[[noreturn]] void notAFloat(std::string_view text)
{
    throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
}

[[noreturn]] void notAnInteger(std::string_view text)
{
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

// The number checked against the regional grammar and rewritten for std::from_chars: no sign,
// '.' as the separator. `negative` carries the sign; `belowOne` says whether the magnitude is
// under 1, which tells an underflow from an overflow when the width cannot hold the value.
struct DecimalText {
    std::string ascii;
    bool negative = false;
    bool belowOne = false;
    bool zero = true;
};

bool scanDecimal(std::string_view s, std::string_view separator, DecimalText& out)
{
    if (separator.empty())
        separator = ".";
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        out.negative = s[i] == '-';
        ++i;
    }

    // Decimal position of the first significant digit relative to the separator: >= 0 means the
    // magnitude is at least 1 before the exponent is applied.
    long long leadPosition = 0;
    bool seenSignificant = false;
    std::size_t intDigits = 0;
    while (i < s.size() && isDigit(s[i])) {
        out.ascii += s[i];
        if (s[i] != '0' && !seenSignificant)
            seenSignificant = true;
        if (seenSignificant)
            ++intDigits;
        ++i;
    }
    if (s.substr(i, separator.size()) == separator) {
        i += separator.size();
        out.ascii += '.';
        long long zerosAfterSeparator = 0;
        while (i < s.size() && isDigit(s[i])) {
            out.ascii += s[i];
            if (!seenSignificant) {
                if (s[i] != '0')
                    seenSignificant = true;
                else
                    ++zerosAfterSeparator;
            }
            ++i;
        }
        if (intDigits == 0)
            leadPosition = -(zerosAfterSeparator + 1);
    }
    if (intDigits > 0)
        leadPosition = static_cast<long long>(intDigits) - 1;
    const std::size_t mantissaDigits = out.ascii.size() - (out.ascii.find('.') == std::string::npos ? 0 : 1);
    if (mantissaDigits == 0)
        return false;

    long long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        out.ascii += 'e';
        ++i;
        bool expNegative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            expNegative = s[i] == '-';
            out.ascii += s[i];
            ++i;
        }
        const std::size_t expStart = i;
        while (i < s.size() && isDigit(s[i])) {
            out.ascii += s[i];
            // Saturates far beyond any width's range; only the sign of the total matters then.
            if (exponent < 1'000'000'000)
                exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (i == expStart)
            return false;
        if (expNegative)
            exponent = -exponent;
    }
    if (i != s.size())
        return false;

    out.zero = !seenSignificant;
    out.belowOne = leadPosition + exponent < 0;
    return true;
}

template <typename T>
T textToReal(std::string_view text, std::string_view separator)
{
    DecimalText d;
    if (!scanDecimal(trimmed(text), separator, d))
        notAFloat(text);
    if (d.zero)
        return d.negative ? -T(0) : T(0);

    T value{};
    const auto [ptr, ec] = std::from_chars(d.ascii.data(), d.ascii.data() + d.ascii.size(), value);
    if (ec == std::errc::result_out_of_range) {
        if (!d.belowOne)
            notAFloat(text);
        value = T(0);  // the nearest value of the width
    } else if (ec != std::errc() || ptr != d.ascii.data() + d.ascii.size()) {
        notAFloat(text);
    }
    return d.negative ? -value : value;
}

}  // namespace

float textToFloat(std::string_view text, std::string_view decimalSeparator)
{
    return textToReal<float>(text, decimalSeparator);
}

double textToDouble(std::string_view text, std::string_view decimalSeparator)
{
    return textToReal<double>(text, decimalSeparator);
}

int32_t textToInt32(std::string_view text)
{
    std::string_view s = trimmed(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        notAnInteger(text);
    // Accumulate the magnitude as a negative number so that -2147483648 fits on the way.
    int64_t value = 0;
    for (char c : s) {
        if (!isDigit(c))
            notAnInteger(text);
        value = value * 10 - (c - '0');
        if (value < static_cast<int64_t>(std::numeric_limits<int32_t>::min()))
            notAnInteger(text);
    }
    if (!negative) {
        value = -value;
        if (value > std::numeric_limits<int32_t>::max())
            notAnInteger(text);
    }
    return static_cast<int32_t>(value);
}

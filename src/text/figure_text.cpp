#include "text/figure_text.h"

#include "text/number_format.h"

namespace {

// The display's decimal constants are the nearest extended values, slightly below the decimal
// ones: an exact 1000 m therefore shows as 0.99 km. Kept on purpose; the figures drivers know
// depend on it.
constexpr long double kThousandth = 0.001L;
constexpr long double kHundredth = 0.01L;

}  // namespace

int32_t truncToInt32(long double value)
{
    if (!(value > -2147483649.0L && value < 2147483648.0L))
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

std::string pulseTotalText(int32_t pulses)
{
    return formatInteger(pulses);
}

std::string distanceText(float metres)
{
    return formatFixed(truncToInt32(static_cast<long double>(metres) * kThousandth * 100) * kHundredth, 5, 2);
}

std::string speedText(int32_t kmh)
{
    return formatInteger(kmh);
}

std::string injectorTotalText(double seconds)
{
    return formatGeneral(seconds, 15);
}

std::string fuelText(float litres)
{
    return formatFixed(truncToInt32(static_cast<long double>(litres) * 100) * kHundredth, 4, 2);
}

std::string costText(float litres, float pricePerLitre)
{
    const long double cost = truncToInt32(static_cast<long double>(litres) * pricePerLitre * 100) * kHundredth;
    return formatGeneral(static_cast<double>(cost), 15);
}

std::string flowText(float litresPerMinute)
{
    return formatFixed(truncToInt32(static_cast<long double>(litresPerMinute) * 1000) * kThousandth, 1, 3);
}

std::string rpmText(float rpm)
{
    return formatGeneral(rpm, 15);
}

std::string idleRpmText()
{
    return "----";
}

std::string injectorTimeText(double seconds)
{
    return formatFixed(seconds, 8, 6);
}

std::string noInjectorTimeText()
{
    // The label's caption as the form was designed; "0.000000" would claim an opening of no time.
    return "0";
}

float averageLitresPer100Km(float litres, float metres)
{
    if (!(metres > 1000))
        return 0.0f;
    return static_cast<float>(static_cast<long double>(litres) * 100000 / static_cast<long double>(metres));
}

std::string averageText(float metres, float litresPer100Km)
{
    if (!(metres > 1000))
        return "---";
    const long double shown = truncToInt32(static_cast<long double>(litresPer100Km) * 100) * kHundredth;
    return formatGeneral(static_cast<double>(shown), 15);
}

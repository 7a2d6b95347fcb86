/*
 * Turns two optional texts from the settings batch into a price and a hold time, keeping no state
 * between calls. Each reader returns its default silently for empty text. A failed conversion and
 * a failed range check both fall through to the same stderr message and the default.
 */
#include "settings/dashboard_options.h"

#include <cmath>
#include <cstdio>

#include "platform/exceptions.h"
#include "text/number_text.h"

float readPricePerLitre(const SettingsBatch& batch, const std::string& decimalSeparator)
{
    const std::string text = batch.readString("const", "price", "");
    if (text.empty())
        return kDefaultPricePerLitre;
    try {
        const float price = textToFloat(text, decimalSeparator);
        // Zero passes, so a price of 0 is kept and not replaced by the default; NaN fails
        // isfinite.
        if (std::isfinite(price) && price >= 0)
            return price;
    } catch (const EConvertError&) {
    }
    std::fprintf(stderr, "varnok: price=%s in %s is not a price per litre (a number like 25%s50); the cost is "
                 "reckoned at %g\n",
                 text.c_str(), batch.path().c_str(), decimalSeparator.c_str(),
                 static_cast<double>(kDefaultPricePerLitre));
    return kDefaultPricePerLitre;
}

DashboardOptions readDashboardOptions(const SettingsBatch& batch)
{
    DashboardOptions options;
    const std::string text = batch.readString("const", "hold_ms", "");
    if (text.empty())
        return options;
    try {
        const int32_t ms = textToInt32(text);
        // Both ends count: 0 and 10000 are taken, 10001 falls through to the message. holdMs is
        // assigned only after this test, so a refused value leaves the default in options.
        if (ms >= 0 && static_cast<uint32_t>(ms) <= kLongestHoldMs) {
            options.holdMs = static_cast<uint32_t>(ms);
            return options;
        }
    } catch (const EConvertError&) {
    }
    std::fprintf(stderr,
                 "varnok: hold_ms=%s in %s is not a whole number of milliseconds from 0 to %u; the resets and "
                 "the exit act after a hold of %u ms\n",
                 text.c_str(), batch.path().c_str(), kLongestHoldMs, kDefaultHoldMs);
    return options;
}

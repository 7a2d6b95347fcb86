// The driver's own choices in section const beyond the designed keys: the fuel price the cost
// figure is reckoned with, and how long a reset or the exit must be held. A file without them
// behaves as designed (25.0 per litre) except for the hold, which a file must turn off.
//
// Threads: UI thread (read during the settings load).
#pragma once

#include <cstdint>
#include <string>

#include "settings/settings_batch.h"

// The price per litre when the file names none.
inline constexpr float kDefaultPricePerLitre = 25.0f;
// A deliberate press: about a second. 0 is the single touch of the original.
inline constexpr uint32_t kDefaultHoldMs = 1000;
// Longer than this no driver holds a finger still on a moving car.
inline constexpr uint32_t kLongestHoldMs = 10'000;

struct DashboardOptions {
    // hold_ms=MILLISECONDS: reset-all, the service screen's RESET buttons and the exit act once
    // pressed that long, with a fill that shows the press being counted. 0: they act on a single
    // touch. Absent or empty: kDefaultHoldMs.
    uint32_t holdMs = kDefaultHoldMs;
};

// price=P (per litre, the regional decimal separator as k_rashod uses it). Absent or empty:
// kDefaultPricePerLitre. A value that does not convert, or a negative or infinite one, keeps the
// default and says so on stderr: the cost figure is not worth stopping the start for.
float readPricePerLitre(const SettingsBatch& batch, const std::string& decimalSeparator);

// hold_ms as above; a value that is not a whole number up to kLongestHoldMs keeps the default and
// says so on stderr.
DashboardOptions readDashboardOptions(const SettingsBatch& batch);

#include "settings/unattended_save.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "platform/exceptions.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "text/number_text.h"

namespace {

// A whole number (0 when empty) up to `most`, or false with 0 when the text is not one or is more
// (stderr says which).
bool readWholeNumber(const SettingsBatch& batch, const char* key, uint32_t& value, uint32_t most = UINT32_MAX)
{
    const std::string text = batch.readString("const", key, "");
    value = 0;
    if (text.empty())
        return true;
    try {
        const int32_t number = textToInt32(text);
        if (number >= 0 && static_cast<uint32_t>(number) > most) {
            std::fprintf(stderr, "varnok: %s=%s in %s is more than %u seconds; that saving stays off\n", key,
                         text.c_str(), batch.path().c_str(), most);
            return false;
        }
        if (number >= 0) {
            value = static_cast<uint32_t>(number);
            return true;
        }
    } catch (const EConvertError&) {
    }
    std::fprintf(stderr, "varnok: %s=%s in %s is not a whole number; that saving stays off\n", key, text.c_str(),
                 batch.path().c_str());
    return false;
}

void describe(const std::exception& e, int depth = 0)
{
    std::fprintf(stderr, "%s%s", depth == 0 ? "" : ": ", e.what());
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        describe(inner, depth + 1);
    } catch (...) {
    }
}

}  // namespace

UnattendedSaving readUnattendedSaving(const SettingsBatch& batch)
{
    UnattendedSaving saving;
    readWholeNumber(batch, "park_save", saving.parkSaveSeconds, kLongestParkSaveSeconds);
    uint32_t term = 0;
    readWholeNumber(batch, "term_save", term);
    saving.termSave = term != 0;
    return saving;
}

SavedTotals currentTotals(const MeasurementStore& store)
{
    return {store.fuelLitres.load(), store.distanceMetres.load(), store.injectorSecondsTotal.load(),
            store.speedPulseTotal.load(), store.unreadTotals.load()};
}

bool saveTotalsUnattended(const std::string& path, const MeasurementStore& store)
{
    return saveTotalsUnattended(path, currentTotals(store));
}

bool saveTotalsUnattended(const std::string& path, const SavedTotals& totals)
{
    int error = 0;
    if (!settingsfile::exists(path, &error)) {
        // Writing now would make a file with nothing but the totals, which the next start could
        // not use: the driver's file is gone, and putting it back is for a person to do.
        std::fprintf(stderr, "varnok: %s is gone; the totals were not saved\n", path.c_str());
        return false;
    }
    try {
        SettingsBatch batch(path);
        SaveTotals(batch, totals);
        batch.release();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "varnok: the totals were not saved: ");
        describe(e);
        std::fprintf(stderr, "\n");
    }
    return false;
}

ParkSave::ParkSave(uint32_t seconds, const SavedTotals& saved)
    : periodMs_(std::min(seconds, kLongestParkSaveSeconds) * 1000u), saved_(saved)
{
}

bool ParkSave::due(uint32_t nowMs, uint32_t edgeCount, const SavedTotals& totals)
{
    if (periodMs_ == 0)
        return false;
    if (!haveEdges_ || edgeCount != edges_) {
        haveEdges_ = true;
        edges_ = edgeCount;
        quietSince_ = nowMs;
        return false;
    }
    // Modulo 2^32, so a quiet period across the tick's wrap counts in full.
    return static_cast<uint32_t>(nowMs - quietSince_) >= periodMs_ && !(totals == saved_);
}

void ParkSave::saved(uint32_t nowMs, bool ok, const SavedTotals& totals)
{
    if (ok)
        saved_ = totals;
    else
        quietSince_ = nowMs;
}

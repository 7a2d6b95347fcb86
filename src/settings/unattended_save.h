// Saving the totals with no driver at the exit picture: when the car has stood still for a while
// (park_save) and when the system shuts the program down (term_save). Both are off unless the
// settings file turns them on; a file without them behaves as if they did not exist.
//
// Threads: UI thread. The store is read whole while the monitor thread counts.
#pragma once

#include <cstdint>
#include <string>

#include "acquisition/measurement_store.h"
#include "settings/settings_batch.h"

// The longest park_save the millisecond tick can time (it wraps after 2^32 ms, some 49.7 days).
inline constexpr uint32_t kLongestParkSaveSeconds = UINT32_MAX / 1000u;

// The two settings of section const, read at start with the others.
struct UnattendedSaving {
    // park_save=SECONDS: save after that many seconds with no edge on either line, when the
    // totals changed since the last save. Absent, empty or 0: off.
    uint32_t parkSaveSeconds = 0;
    // term_save=1: a termination signal saves the totals before the window closes. Absent or 0: off.
    bool termSave = false;
};

// Reads park_save and term_save through an open batch. A value that is not a whole number
// (or a negative one, or a park_save beyond kLongestParkSaveSeconds) leaves that saving off and says so on stderr: it is never reported in a
// box, since the driver cannot act on it.
UnattendedSaving readUnattendedSaving(const SettingsBatch& batch);

// The four totals as the file holds them after a save.
struct SavedTotals {
    float fuelLitres = 0;
    float distanceMetres = 0;
    double injectorSecondsTotal = 0;
    int32_t speedPulseTotal = 0;
    // The totals above that did not load at start (UnreadTotal bits): a save leaves them out, and
    // no log row shows them.
    uint8_t unread = 0;
    bool operator==(const SavedTotals&) const = default;
};

SavedTotals currentTotals(const MeasurementStore& store);

// Writes the four totals through one settings batch (SaveTotals, then release: the same atomic
// replace as the exit picture) and nothing else. Never creates the file, never shows a box: a
// file that is gone or a save that fails is said on stderr and false returned.
bool saveTotalsUnattended(const std::string& path, const MeasurementStore& store);
// The same for totals taken from the store once: whoever marks what was saved must mark the very
// values written, while the monitor goes on counting.
bool saveTotalsUnattended(const std::string& path, const SavedTotals& totals);

// When the car has stood long enough to save. Fed every second or so with the monitor's count of
// line edges and the totals; says when to save.
class ParkSave {
public:
    // `saved`: the totals as the file holds them now (as loaded).
    // A period beyond the tick's range is the longest it can time.
    ParkSave(uint32_t seconds, const SavedTotals& saved);

    // True when no edge came for the whole period (edgeCount unchanged since `nowMs` minus the
    // period) and the totals differ from the last saved ones. `nowMs` is a monotonic millisecond
    // tick that may wrap.
    bool due(uint32_t nowMs, uint32_t edgeCount, const SavedTotals& totals);
    // The outcome of a save that due() asked for. A failed one is tried again after another
    // quiet period, not at every look.
    void saved(uint32_t nowMs, bool ok, const SavedTotals& totals);

private:
    uint32_t periodMs_;
    SavedTotals saved_;
    bool haveEdges_ = false;
    uint32_t edges_ = 0;
    uint32_t quietSince_ = 0;
};

// Loading the calibration and the totals at start, saving the totals at exit.
//
// Threads: UI thread. The monitor thread may be counting while SaveTotals runs; the four totals are
// read from the store together before the first write (each whole, see
// acquisition/measurement_store.h), not one by one between the writes.
#pragma once

#include "acquisition/measurement_store.h"
#include "platform/platform.h"
#include "text/number_format.h"
#include "settings/settings_batch.h"

#include <string>

// A batch for `path`. When no file is there, shows "Файл настроек не найден" / "Ошибка" with no
// icon and ends the process once the driver dismisses it: nothing after the opening runs. When
// the file cannot be seen for another reason (a folder we may not search, a loop of links), the
// same happens and the system error goes to stderr as well.
SettingsBatch guardedOpen(const std::string& path, Dialogs& dialogs, ProcessEnd& processEnd);

// Reads port, k_rashod, k_dist, dist, rashod, tim and impuls_speed in that order, each converted
// and stored at once, and returns the port name unchanged. A value that does not convert raises
// EConvertError once the load is through: the values before it are stored, a later calibration
// constant is untouched, and each of the four totals is stored where it converts (only the first
// error is raised), so that a failed load never costs the totals the next save writes. A file that
// exists but cannot be read raises EIniFileException "Unable to read <path>" before anything is
// stored. A file with more than one name (hard links) gets a warning on stderr: a save replaces
// it under this name only.
// With `saving`, park_save and term_save are read into it as well (settings/unattended_save.h),
// after the totals. The fuel price (price, settings/dashboard_options.h) goes to the store after
// them, and with `options` hold_ms is read into it.
struct UnattendedSaving;
struct DashboardOptions;
std::string LoadSettings(MeasurementStore& store, const std::string& path, Dialogs& dialogs,
                         ProcessEnd& processEnd,
                         const RegionalSettings& regional = currentRegionalSettings(),
                         UnattendedSaving* saving = nullptr, DashboardOptions* options = nullptr);

// Writes rashod, dist, tim and impuls_speed to section data, in that order, through an open
// batch; neither opens nor releases it. A refused write raises EIniFileException there. A total
// that did not load at start (MeasurementStore::unreadTotals) is not written: the file keeps its
// text, and stderr says so.
// Every text written converts back at the next load: a total that is not a number is written as
// 0, an infinite one as the largest value of its type that survives fifteen digits.
void SaveTotals(SettingsBatch& batch, const MeasurementStore& store,
                const RegionalSettings& regional = currentRegionalSettings());
// The same for totals taken from the store once (currentTotals): whoever logs or compares what
// was saved must hold the very values written, while the monitor goes on counting.
struct SavedTotals;
void SaveTotals(SettingsBatch& batch, const SavedTotals& totals,
                const RegionalSettings& regional = currentRegionalSettings());

// The settings keys of the totals in `unread` (UnreadTotal bits), in the file's order, joined by
// ", ": "dist, tim".
std::string unreadTotalNames(uint8_t unread);

// Takes k_dist and k_rashod from the settings file again, for a dashboard that runs on while the
// service tool writes a new calibration: both go into the store only when both convert (with the
// start's rules), and the distance becomes the pulse total times the new k_dist at once, as the
// next pulse would make it (unless the distance did not load at start). Returns the answer for the
// tool: kCalibrationTaken and the two texts, or why nothing was taken.
std::string ReloadCalibration(MeasurementStore& store, const std::string& path,
                              const RegionalSettings& regional = currentRegionalSettings());

// The answer to the service tool's "totals" (settings/save_request.h): the totals as a save would
// write them now, those that did not load at start left out.
std::string totalsAnswer(const SavedTotals& totals, const RegionalSettings& regional = currentRegionalSettings());

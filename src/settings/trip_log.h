// The trip log: trips.csv in the drive root, one row per fill-up, per reset on the dashboard
// (reset-all and the service screen's single resets) and per exit save, so that fill-ups can be set
// against the injector time and the pulses, and a driver's history survives the resets. Rows are
// only ever appended (a log from before the odometer column is rewritten once, see tripLogHeader),
// by the dashboard and the service tool alike, each under an exclusive lock on the file; a header
// line names the columns. Numbers are in base units (metres, litres, seconds, pulses) and
// always use a decimal
// point, whatever the locale: the comma separates the columns.
//
// Threads: UI thread (the dashboard's hooks) or the service tool's main thread; no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct MeasurementStore;
struct SavedTotals;

inline constexpr const char* kTripLogName = "trips.csv";

// Events a row can record.
namespace TripEvent {
inline constexpr const char* FillUp = "fillup";                 // a fill to full
inline constexpr const char* PartialFillUp = "fillup-partial";  // a fill that did not reach full
inline constexpr const char* ResetAll = "reset";                // the dashboard's reset-all; totals as they were before it
inline constexpr const char* ResetInjector = "reset-injector";  // the service screen's RESET of the injector time (tim)
inline constexpr const char* ResetPulses = "reset-pulses";      // the service screen's RESET of the pulses (impuls_speed)
inline constexpr const char* ExitSave = "exit";                 // the dashboard's exit picture saved these totals
inline constexpr const char* Mark = "mark";                     // a technician's start of a measured distance
}  // namespace TripEvent

// Every event that begins with "reset" clears totals, so that a reader that knows none of the
// single resets still sees each one as a cut. What each clears, for a reader that cares which: a
// reset it does not know is taken to clear everything.
bool isResetEvent(const std::string& event);
bool resetClearsInjectorTime(const std::string& event);
bool resetClearsPulses(const std::string& event);

struct TripLogRow {
    std::string time;   // ISO 8601 local time with its offset, e.g. 2026-12-15T14:03:07+03:00
    std::string event;
    double dist = 0;    // metres
    double rashod = 0;  // litres
    double tim = 0;     // seconds of injector opening
    int64_t impulsSpeed = 0;
    double kDist = 0;
    double kRashod = 0;
    std::optional<double> litres;  // fill-ups only
    std::optional<double> price;   // per litre, when given
    std::optional<double> odometer;  // km, the car's own odometer where the driver read it at a fill-up
    int line = 0;                    // where readTripLog found it (1 is the header)
};

// The header of a new log. A log begun before the odometer column (the header without it) keeps
// that layout, and is read and appended to as before, until a row brings an odometer reading: then
// appendTripLog rewrites it once, atomically, with the column added.
std::string tripLogHeader();
// The headers a log of ours may begin with (without the line end): the one before the odometer
// column and today's. A log under another header is not read and not appended to.
const std::vector<std::string>& knownTripLogHeaders();
// The row as a line of the current layout, or of the layout before the odometer column.
std::string tripLogLine(const TripLogRow& row, bool withOdometer = true);
// The current local time as the log writes it.
std::string tripLogTimeNow();

// Appends one row (and the header first when the file is new, empty or holds only a header a
// power cut tore), synced to disk before it returns, and returns the line as written. It holds an
// exclusive lock on the file from its read to its write, as every writer of the log does, so no
// row of another writer is lost to the one-time rewrite. A last line a power cut left without its
// end is never completed: it gets the torn mark (",#torn") and the row starts a line of its own. A
// line that ends in CR (an editor's CRLF, cut between the CR and the LF) is whole: it gets its LF.
// Only a regular file of at most 64 MiB is read or written (a FIFO or a device is refused at
// once), and another writer is waited for at most 2 s. Throws SettingsFileError naming the call
// that failed, or std::runtime_error naming the file and its line 1 when the file's header is not
// one of ours.
std::string appendTripLog(const std::string& path, const TripLogRow& row);

// The same with the row built while the lock is held, from the events of the rows logged so far
// (tripLogEvents): totals read in `makeRow` are read after every row another writer logged before
// this one, and a writer can see that one came meanwhile (a reset the dashboard logged while this
// waited for the lock). What `makeRow` throws reaches the caller and leaves the file's bytes as they
// were (a missing file is made, empty).
std::string appendTripLog(const std::string& path,
                          const std::function<TripLogRow(const std::vector<std::string>& events)>& makeRow);

// The events of the log's whole rows in file order, read as appendTripLog reads the file: the
// header and torn lines left out, a row that does not parse counted by its second field all the
// same. Nothing for a missing file or one that is not ours. The second form reads the file (a
// regular file of at most the log's bound) without a lock: a snapshot to compare with later.
std::vector<std::string> tripLogEvents(const std::string& bytes);
std::vector<std::string> readTripLogEvents(const std::string& path);

// A line the reader skipped because a power cut tore it.
struct TornTripLogLine {
    int line = 0;
    std::string text;
};

// The rows of the log in file order, after an editor's UTF-8 byte-order mark. A file whose first
// line is not one of the known headers throws std::runtime_error naming the file and line 1. A
// missing file, or one that holds only a torn header, has none; blank lines are skipped, and so are
// torn lines (the last line without its end, unless it ends in CR; a line with the torn mark; or
// one with fewer columns that an older append ended), which go to `torn` when given. A row that
// does not parse, or whose numbers no drive makes (not finite, negative, a pulse total that is not
// a whole number), throws std::runtime_error naming its line and column. The file is read as
// appendTripLog reads it.
std::vector<TripLogRow> readTripLog(const std::string& path, std::vector<TornTripLogLine>* torn = nullptr);

// The dashboard's two hooks: a row with the store's totals and calibration now. Never throws: a
// log that cannot be written must not stop a reset or an exit; the reason goes to stderr.
void logTripEvent(const std::string& driveRootFolder, const char* event, const MeasurementStore& store) noexcept;
// The same with totals taken once, e.g. those a save has just written: the store's calibration,
// the totals given. k_dist goes in as the shortest decimal that reads back to the store's single
// precision value (0.39174208, as the settings file has it, not 0.391742080450058).
void logTripEvent(const std::string& driveRootFolder, const char* event, const SavedTotals& totals,
                  const MeasurementStore& store) noexcept;

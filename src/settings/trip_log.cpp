#include "settings/trip_log.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "acquisition/measurement_store.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "settings/unattended_save.h"
#include "text/number_format.h"
#include "text/utf8.h"

namespace {

// Fifteen significant digits and a point: the CSV must read the same on every machine.
std::string number(double value)
{
    return formatGeneral(value, 15, RegionalSettings{});
}

std::vector<std::string> splitFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::string field;
    for (const char c : line) {
        if (c == ',') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(field);
    return fields;
}

[[noreturn]] void badNumber(const std::string& path, int lineNumber, const char* column, const std::string& text,
                            const char* wanted)
{
    throw std::runtime_error(path + " line " + std::to_string(lineNumber) + ": " + column + " '" + text + "' is not " +
                             wanted);
}

// Every number of a row counts or measures something of a drive: none is negative, none endless.
double parseNumber(const std::string& path, int lineNumber, const char* column, const std::string& text)
{
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value < 0)
        badNumber(path, lineNumber, column, text, "a number of 0 or more");
    return value;
}

// A pulse total: a whole number that a double still holds exactly, so no cast can overflow.
int64_t parsePulses(const std::string& path, int lineNumber, const std::string& text)
{
    const double value = parseNumber(path, lineNumber, "impuls_speed", text);
    if (value != std::floor(value) || value > 9007199254740992.0)
        badNumber(path, lineNumber, "impuls_speed", text, "a whole number of pulses");
    return static_cast<int64_t>(value);
}

// The layouts the log has had: the column count follows from the header.
const std::string kHeaderWithoutOdometer = "time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price";
const std::string kHeaderWithOdometer = kHeaderWithoutOdometer + ",odometer";
constexpr std::size_t kColumnsWithoutOdometer = 10;
constexpr std::size_t kColumnsWithOdometer = 11;

// A log is a few hundred rows a year; a file far beyond that is no log of ours.
constexpr std::size_t kLargestLogBytes = 64u << 20;
// How long a writer waits for another to finish its append or rewrite: a rewrite of a long log on
// a slow card, but short enough for the dashboard's reset and exit.
constexpr int kLockWaitMs = 2000;

// A power cut can leave the last line without its end. The next writer ends that line with this
// mark rather than with a bare line end, so that a row torn in its last field (120500 cut to 1205)
// never passes for a whole one; the reader skips and reports every line that carries it.
const std::string kTornMark = "#torn";

// The bytes after an editor's UTF-8 byte-order mark.
std::size_t bomLength(const std::string& bytes)
{
    return bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
}

// A log an editor saved with CRLF line ends, cut by a power cut between a line's CR and its LF:
// every field of that line was written, the last one ended by the CR, so the line is whole and
// only its LF is missing. (A line cut anywhere before its CR has no CR at its end.)
bool endsInCr(const std::string& bytes)
{
    return !bytes.empty() && bytes.back() == '\r';
}

bool tornTail(const std::string& bytes)
{
    return !bytes.empty() && bytes.back() != '\n' && !endsInCr(bytes);
}

bool beginsWithoutOdometer(const std::string& bytes)
{
    return bytes.compare(0, kHeaderWithoutOdometer.size() + 1, kHeaderWithoutOdometer + "\n") == 0 ||
           bytes.compare(0, kHeaderWithoutOdometer.size() + 2, kHeaderWithoutOdometer + "\r\n") == 0;
}

// The log in the layout with the odometer column: the header replaced, every whole row given an
// empty odometer. Torn rows keep their bytes, and a torn last line gets its mark.
std::string withOdometerColumn(const std::string& bytes)
{
    std::string out;
    std::size_t at = 0;
    bool header = true;
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        if (end == std::string::npos) {
            out += bytes.substr(at) + "," + kTornMark + "\n";  // the unfinished tail of a power cut
            break;
        }
        std::string line = bytes.substr(at, end - at);
        at = end + 1;
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr)
            line.pop_back();
        if (header)
            line = kHeaderWithOdometer;
        else if (!line.empty() && splitFields(line).size() == kColumnsWithoutOdometer)
            line += ",";
        header = false;
        out += line + (cr ? "\r\n" : "\n");
    }
    return out;
}

}  // namespace

bool isResetEvent(const std::string& event)
{
    return event.rfind("reset", 0) == 0;
}

bool resetClearsInjectorTime(const std::string& event)
{
    return isResetEvent(event) && event != TripEvent::ResetPulses;
}

bool resetClearsPulses(const std::string& event)
{
    return isResetEvent(event) && event != TripEvent::ResetInjector;
}

std::string tripLogHeader()
{
    return kHeaderWithOdometer + "\n";
}

const std::vector<std::string>& knownTripLogHeaders()
{
    // Every header this program has written or will read; a log under any other is someone else's.
    static const std::vector<std::string> headers = {kHeaderWithoutOdometer, kHeaderWithOdometer};
    return headers;
}

namespace {

std::runtime_error notOurs(const std::string& path, const std::string& firstLine)
{
    return std::runtime_error(path + " line 1: not a trip log of varnok (its first line \"" +
                              utf8Prefix(firstLine, 80) + "\" is not the header \"" + kHeaderWithOdometer +
                              "\"); move it away, and the next row starts a new log");
}

// The number of columns under the header, or nothing for a header that is not ours.
std::optional<std::size_t> headerColumns(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    for (const std::string& header : knownTripLogHeaders()) {
        if (line == header)
            return splitFields(header).size();
    }
    return std::nullopt;
}

}  // namespace

std::string tripLogLine(const TripLogRow& row, bool withOdometer)
{
    std::string line = row.time + "," + row.event + "," + number(row.dist) + "," + number(row.rashod) + "," +
                       number(row.tim) + "," + std::to_string(row.impulsSpeed) + "," + number(row.kDist) + "," +
                       number(row.kRashod) + ",";
    if (row.litres)
        line += number(*row.litres);
    line += ",";
    if (row.price)
        line += number(*row.price);
    if (withOdometer) {
        line += ",";
        if (row.odometer)
            line += number(*row.odometer);
    }
    return line + "\n";
}

std::string tripLogTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S%z", &local);
    // ISO 8601 writes the offset as +03:00.
    const std::string text = buffer;
    if (text.size() < 5)
        return text;
    return text.substr(0, text.size() - 2) + ":" + text.substr(text.size() - 2);
}

namespace {

// A row the reader would refuse would make the whole log unreadable: it is refused before it is written.
void checkRow(const std::string& path, const TripLogRow& row)
{
    const std::pair<const char*, std::optional<double>> numbers[] = {
        {"dist", row.dist},   {"rashod", row.rashod}, {"tim", row.tim},     {"impuls_speed", double(row.impulsSpeed)},
        {"k_dist", row.kDist}, {"k_rashod", row.kRashod}, {"litres", row.litres}, {"price", row.price},
        {"odometer", row.odometer}};
    for (const auto& [column, value] : numbers) {
        if (value && !(std::isfinite(*value) && *value >= 0))
            throw std::runtime_error(path + ": row not written: " + column + " " + number(*value) +
                                     " is not a number of 0 or more");
    }
}

// One line of the log after the header: its number (the header is 1), its text without the line
// end, and whether a power cut tore it (the last line without its LF, nor a CR before the cut).
struct LogLine {
    int number = 0;
    std::string text;
    bool cut = false;
};

// The header's column count (throws notOurs for a header not ours) and the lines after it; a log
// that is empty, or holds only a header torn at its creation, has no lines and no header.
struct LogLines {
    std::optional<std::size_t> columns;
    std::vector<LogLine> lines;
};

LogLines logLines(const std::string& path, const std::string& bytes)
{
    LogLines log;
    std::size_t at = bomLength(bytes);
    int lineNumber = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        const bool unended = end == std::string::npos;  // torn while it was appended: never synced
        if (unended)
            end = bytes.size();
        std::string line = bytes.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        const bool cr = endsInCr(line);
        if (cr)
            line.pop_back();
        // Without its LF but with its CR, the line was written whole (endsInCr).
        const bool cut = unended && !cr;
        if (lineNumber == 1) {
            if (cut)
                break;  // a header torn at the log's creation: no rows yet
            log.columns = headerColumns(line);
            if (!log.columns)
                throw notOurs(path, line);
            continue;
        }
        log.lines.push_back({lineNumber, std::move(line), cut});
    }
    return log;
}

// Torn by a power cut: the last line without its end (nor its CR), a line the next writer marked,
// or (from before the mark) one with fewer columns that a later append ended.
bool tornLine(const LogLine& line, const std::vector<std::string>& fields, std::size_t columns)
{
    return line.cut || fields.back() == kTornMark || fields.size() < columns;
}

}  // namespace

std::string appendTripLog(const std::string& path, const TripLogRow& row)
{
    // Refused before the file is opened, so that a refused row makes no file either.
    checkRow(path, row);
    return appendTripLog(path, [&row](const std::vector<std::string>&) { return row; });
}

std::string appendTripLog(const std::string& path,
                          const std::function<TripLogRow(const std::vector<std::string>& events)>& makeRow)
{
    std::string written;
    settingsfile::editLocked(path, kLargestLogBytes, kLockWaitMs, [&](const std::string& bytes) {
        settingsfile::LockedEdit edit;
        // A last line cut between its CR and LF is whole: its LF comes first.
        const std::string ending = endsInCr(bytes) ? "\n" : "";
        const std::string body = bytes.substr(bomLength(bytes)) + ending;
        // Rows appended to someone else's file would spoil it and be lost to us: its first line decides.
        const std::size_t firstEnd = body.find('\n');
        const std::string first = body.substr(0, firstEnd);
        if (firstEnd == std::string::npos) {
            // Empty, or a header a power cut tore at the log's creation: the log starts (again).
            if (tripLogHeader().rfind(first, 0) != 0)
                throw notOurs(path, first);
            const TripLogRow row = makeRow({});
            checkRow(path, row);
            written = tripLogLine(row);
            edit.keep = 0;
            edit.append = tripLogHeader() + written;
            return edit;
        }
        if (!headerColumns(first))
            throw notOurs(path, first);
        const TripLogRow row = makeRow(tripLogEvents(body));
        checkRow(path, row);
        const bool withoutOdometer = beginsWithoutOdometer(body);
        written = tripLogLine(row, !withoutOdometer || row.odometer);
        if (withoutOdometer && row.odometer) {
            // Once per log: the rows are otherwise only appended.
            edit.replace = withOdometerColumn(body) + written;
            return edit;
        }
        edit.append = ending + (tornTail(bytes) ? "," + kTornMark + "\n" : std::string()) + written;
        return edit;
    });
    return written;
}

std::vector<std::string> tripLogEvents(const std::string& bytes)
{
    std::vector<std::string> events;
    try {
        const LogLines log = logLines(std::string(), bytes);
        for (const LogLine& line : log.lines) {
            if (line.text.empty())
                continue;
            const std::vector<std::string> f = splitFields(line.text);
            if (!tornLine(line, f, *log.columns))
                events.push_back(f[1]);
        }
    } catch (const std::runtime_error&) {
        // Not ours: no rows of ours.
    }
    return events;
}

std::vector<std::string> readTripLogEvents(const std::string& path)
{
    return tripLogEvents(settingsfile::readBounded(path, kLargestLogBytes).value_or(std::string()));
}

std::vector<TripLogRow> readTripLog(const std::string& path, std::vector<TornTripLogLine>* torn)
{
    std::vector<TripLogRow> rows;
    const std::string bytes = settingsfile::readBounded(path, kLargestLogBytes).value_or(std::string());
    const LogLines log = logLines(path, bytes);
    const std::size_t columns = log.columns.value_or(0);
    for (const LogLine& logLine : log.lines) {
        const int lineNumber = logLine.number;
        const std::string& line = logLine.text;
        if (line.empty())
            continue;
        const std::vector<std::string> f = splitFields(line);
        if (tornLine(logLine, f, columns)) {
            if (torn)
                torn->push_back({lineNumber, line});
            continue;
        }
        if (f.size() > columns)
            throw std::runtime_error(path + " line " + std::to_string(lineNumber) + ": " + std::to_string(f.size()) +
                                     " columns instead of " + std::to_string(columns));
        TripLogRow row;
        row.line = lineNumber;
        row.time = f[0];
        row.event = f[1];
        row.dist = parseNumber(path, lineNumber, "dist", f[2]);
        row.rashod = parseNumber(path, lineNumber, "rashod", f[3]);
        row.tim = parseNumber(path, lineNumber, "tim", f[4]);
        row.impulsSpeed = parsePulses(path, lineNumber, f[5]);
        row.kDist = parseNumber(path, lineNumber, "k_dist", f[6]);
        row.kRashod = parseNumber(path, lineNumber, "k_rashod", f[7]);
        if (!f[8].empty())
            row.litres = parseNumber(path, lineNumber, "litres", f[8]);
        if (!f[9].empty())
            row.price = parseNumber(path, lineNumber, "price", f[9]);
        if (columns == kColumnsWithOdometer && !f[10].empty())
            row.odometer = parseNumber(path, lineNumber, "odometer", f[10]);
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// The decimal a single-precision constant was loaded from, as far as the value tells: the shortest
// text that reads back to it. Widened as it is, it prints with the float's binary tail.
double loadedDecimal(float value)
{
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    double decimal = value;
    std::from_chars(text, written.ptr, decimal);
    return decimal;
}

}  // namespace

void logTripEvent(const std::string& driveRootFolder, const char* event, const MeasurementStore& store) noexcept
{
    logTripEvent(driveRootFolder, event, currentTotals(store), store);
}

void logTripEvent(const std::string& driveRootFolder, const char* event, const SavedTotals& totals,
                  const MeasurementStore& store) noexcept
{
    try {
        // A row with a total the dashboard could not read at start would log the 0 it counts from
        // as the driver's total, and every report and calibration across it would be wrong.
        if (totals.unread != 0) {
            std::fprintf(stderr, "varnok: trip log not written: %s did not load at start, so a %s row would not hold %s\n",
                         unreadTotalNames(totals.unread).c_str(), event,
                         (totals.unread & (totals.unread - 1)) != 0 ? "them" : "it");
            return;
        }
        TripLogRow row;
        row.time = tripLogTimeNow();
        row.event = event;
        row.dist = totals.distanceMetres;
        row.rashod = totals.fuelLitres;
        row.tim = totals.injectorSecondsTotal;
        row.impulsSpeed = totals.speedPulseTotal;
        row.kDist = loadedDecimal(store.metresPerPulse.load());
        row.kRashod = store.litresPerSecond.load();
        appendTripLog((driveRootFolder == "/" ? std::string() : driveRootFolder) + "/" + kTripLogName, row);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "varnok: trip log not written: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "varnok: trip log not written\n");
    }
}

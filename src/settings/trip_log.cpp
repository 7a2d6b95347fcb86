#include "settings/trip_log.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "acquisition/measurement_store.h"
#include "settings/settings_file.h"
#include "settings/unattended_save.h"
#include "text/number_format.h"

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

double parseNumber(const std::string& text, int lineNumber)
{
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw std::runtime_error(std::string(kTripLogName) + " line " + std::to_string(lineNumber) + ": '" + text +
                                 "' is not a number");
    return value;
}

// The layouts the log has had: the column count follows from the header.
const std::string kHeaderWithoutOdometer = "time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price";
const std::string kHeaderWithOdometer = kHeaderWithoutOdometer + ",odometer";
constexpr std::size_t kColumnsWithoutOdometer = 10;
constexpr std::size_t kColumnsWithOdometer = 11;

// The whole file, or nothing when it does not exist.
std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool beginsWithoutOdometer(const std::string& bytes)
{
    return bytes.compare(0, kHeaderWithoutOdometer.size() + 1, kHeaderWithoutOdometer + "\n") == 0 ||
           bytes.compare(0, kHeaderWithoutOdometer.size() + 2, kHeaderWithoutOdometer + "\r\n") == 0;
}

// The log in the layout with the odometer column: the header replaced, every whole row given an
// empty odometer. Torn rows keep their bytes, so they stay too short to be read.
std::string withOdometerColumn(const std::string& bytes)
{
    std::string out;
    std::size_t at = 0;
    bool header = true;
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        if (end == std::string::npos) {
            out += bytes.substr(at);  // the unfinished tail of a power cut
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
    return std::runtime_error(path + " line 1: not a trip log of varnok (its first line \"" + firstLine.substr(0, 80) +
                              "\" is not the header \"" + kHeaderWithOdometer +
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

std::string appendTripLog(const std::string& path, const TripLogRow& row)
{
    const std::string bytes = readBytes(path);
    // Rows appended to someone else's file would spoil it and be lost to us: its first line decides.
    const std::size_t firstEnd = bytes.find('\n');
    const std::string first = bytes.substr(0, firstEnd);
    if (firstEnd != std::string::npos && !headerColumns(first))
        throw notOurs(path, first);
    if (firstEnd == std::string::npos && !first.empty() && tripLogHeader().rfind(first, 0) != 0)
        throw notOurs(path, first);  // a first line with no end that is not our header torn short
    bool withOdometer = !beginsWithoutOdometer(bytes);
    if (!withOdometer && row.odometer) {
        // Once per log: the rows are otherwise only appended.
        settingsfile::replaceAtomically(path, withOdometerColumn(bytes));
        withOdometer = true;
    }
    const std::string line = tripLogLine(row, withOdometer);
    settingsfile::appendDurably(path, tripLogHeader(), line);
    return line;
}

std::vector<TripLogRow> readTripLog(const std::string& path)
{
    std::vector<TripLogRow> rows;
    const std::string bytes = readBytes(path);
    std::size_t at = 0;
    int lineNumber = 0;
    std::size_t columns = 0;
    while (at < bytes.size()) {
        const std::size_t end = bytes.find('\n', at);
        if (end == std::string::npos)
            break;  // torn by a power cut while it was appended: never synced, never counted
        std::string line = bytes.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (lineNumber == 1) {
            const std::optional<std::size_t> known = headerColumns(line);
            if (!known)
                throw notOurs(path, line);
            columns = *known;
            continue;
        }
        if (line.empty())
            continue;
        const std::vector<std::string> f = splitFields(line);
        // Fewer columns: a row a power cut tore off, which the next append closed with a line end.
        if (f.size() < columns)
            continue;
        if (f.size() > columns)
            throw std::runtime_error(path + " line " + std::to_string(lineNumber) + ": " + std::to_string(f.size()) +
                                     " columns instead of " + std::to_string(columns));
        TripLogRow row;
        row.line = lineNumber;
        row.time = f[0];
        row.event = f[1];
        row.dist = parseNumber(f[2], lineNumber);
        row.rashod = parseNumber(f[3], lineNumber);
        row.tim = parseNumber(f[4], lineNumber);
        row.impulsSpeed = static_cast<int64_t>(parseNumber(f[5], lineNumber));
        row.kDist = parseNumber(f[6], lineNumber);
        row.kRashod = parseNumber(f[7], lineNumber);
        if (!f[8].empty())
            row.litres = parseNumber(f[8], lineNumber);
        if (!f[9].empty())
            row.price = parseNumber(f[9], lineNumber);
        if (columns == kColumnsWithOdometer && !f[10].empty())
            row.odometer = parseNumber(f[10], lineNumber);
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

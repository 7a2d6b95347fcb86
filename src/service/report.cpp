/*
 * Turns the trip log into a fuel report: per-tank and total consumption, cost and board-to-pump
 * ratio, shown as a table or JSON, with an optional fuel-app CSV and PNG chart. runReport drives
 * it: the options are parsed and the output names checked, then the log's rows become tanks, and
 * fuelReport turns those that end in the date range into figures and totals. The table, the JSON
 * and the chart are all made from that one FuelReport, while fillUpCsv goes back to the log's
 * rows. A figure that cannot be computed stays an empty optional and prints as "-" in the table,
 * never as zero.
 */
#include "service/report.h"

#include <cmath>
#include <cstdio>

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>

#include "platform/drive_root.h"
#include "service/output_files.h"
#include "service/service_common.h"
#include "text/number_format.h"

namespace {

// The first ten characters, which in an ISO time are YYYY-MM-DD; a shorter text comes back whole.
std::string dateOf(const std::string& isoTime)
{
    return isoTime.substr(0, 10);
}

// YYYY-MM-DD of a day the calendar has: 2026-13-01 and 2026-02-30 are typing slips, and would
// otherwise silently choose no tank or every tank.
bool isDate(const std::string& text)
{
    // The length is tested first, so that the fixed indexes here and below stay inside the text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    // With digits alone at these places, the std::stoi calls below have no sign, space or letter
    // to meet and cannot throw.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(5, 2));
    const int day = std::stoi(text.substr(8, 2));
    if (month < 1 || month > 12 || day < 1)
        return false;
    // 2024 and 2000 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month was checked to be 1 to 12 above, which keeps this index inside the table.
    return day <= days[month - 1];
}

// 42 litres over 600 km give 42 / 600 * 100 = 7.0. Nothing comes back when either value is missing
// or the distance is zero, negative or NaN: the test is written as !(km > 0) because NaN fails
// every comparison.
std::optional<double> per100Km(std::optional<double> amount, std::optional<double> km)
{
    if (!amount || !km || !(*km > 0))
        return std::nullopt;
    return *amount / *km * 100.0;
}

// The same rule as per100Km: a whole that is zero, negative or NaN gives nothing rather than an
// infinity.
std::optional<double> percentOf(std::optional<double> part, double whole)
{
    if (!part || !(whole > 0))
        return std::nullopt;
    return *part / whole * 100.0;
}

// Numbers on the terminal: the locale's separator, as every other figure of the tool.
std::string fixed(std::optional<double> value, int digits)
{
    return value ? formatFixed(*value, 18, digits) : "-";
}

// Characters rather than bytes, so that a two-byte letter does not push the table's columns out of
// line. UTF-8 continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80.
std::size_t displayWidth(const std::string& text)
{
    std::size_t width = 0;
    for (const unsigned char c : text)
        width += (c & 0xC0) != 0x80;  // count UTF-8 lead bytes only
    return width;
}

// Zero takes the plural form, as in "0 fill-ups to full".
std::string plural(int count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A path left empty means that output was not asked for.
struct Options {
    DateRange range;
    std::optional<std::string> png, csv;
    bool json = false;
};

// Throws UsageError for a date that isDate refuses and for a range that runs backwards; a bound
// that is not given stays empty and leaves that side open.
Options parseOptions(const CommandLine& args)
{
    Options options;
    for (const char* option : {"from", "to"}) {
        if (const std::optional<std::string> date = args.value(option)) {
            if (!isDate(*date))
                throw UsageError{std::string("--") + option + ": '" + *date + "' is not a date (YYYY-MM-DD)"};
            (std::string(option) == "from" ? options.range.from : options.range.to) = *date;
        }
    }
    options.png = args.value("png");
    options.csv = args.value("csv");
    options.json = args.has("json");
    // Comparing the texts orders the dates, since isDate has passed both as zero-padded
    // YYYY-MM-DD. Equal dates are accepted and choose a single day.
    if (options.range.from && options.range.to && *options.range.from > *options.range.to)
        throw UsageError{"--from " + *options.range.from + " lies after --to " + *options.range.to};
    return options;
}

// Begins with a space so that it can follow the log's path directly in a message; without bounds
// it adds nothing.
std::string rangeText(const DateRange& range)
{
    if (range.from && range.to)
        return " from " + *range.from + " to " + *range.to;
    if (range.from)
        return " from " + *range.from + " on";
    if (range.to)
        return " up to " + *range.to;
    return "";
}

}  // namespace

// Both ends are included. Only the date part is compared, so a fill-up late in the evening of the
// --to day still counts; comparing the whole time would drop it, as the longer text sorts after
// the bare date.
bool DateRange::contains(const std::string& isoTime) const
{
    const std::string date = dateOf(isoTime);
    return (!from || date >= *from) && (!to || date <= *to);
}

// Computes each tank's figures, then sorts the tank into exactly one of four groups; only whole
// tanks enter the totals.
FuelReport fuelReport(const std::vector<Tank>& tanks, const DateRange& range)
{
    FuelReport report;
    double ratioSum = 0;
    double pricedKm = 0;
    for (std::size_t i = 0; i < tanks.size(); ++i) {
        const Tank& tank = tanks[i];
        // A tank belongs to the day it ends: one from 2026-02-26 to 2026-03-04 is in a report from
        // 2026-03-01, with its full distance and litres.
        if (!range.contains(tank.end.time))
            continue;
        TankFigures figures;
        // Counted over the whole log, so a tank keeps its number whatever dates are asked for.
        figures.number = static_cast<int>(i + 1);
        figures.from = dateOf(tank.start.time);
        figures.to = dateOf(tank.end.time);
        figures.partialFillUps = tank.partialFillUps;
        figures.pumpLitres = tank.pumpLitres;
        figures.cost = tank.cost;
        for (const TornTripLogLine& torn : tank.torn)
            figures.tornLines.push_back(torn.line);
        // A reset the log names is preferred, as it gives the kind and the date; cut() is asked
        // only when there is none.
        if (tank.reset)
            figures.cut = "cut by " + resetName(tank.reset->event) + " on " + dateOf(tank.reset->time);
        else if (tank.cut())
            figures.cut = "cut: the board's totals went back (a reset not in the log)";
        // A cut tank keeps its pump litres and cost, but its distance, board litres and everything
        // derived from them stay empty.
        if (figures.cut.empty()) {
            figures.km = tank.metres() / 1000.0;
            figures.odometerFault = odometerFault(tank);
            if (tank.odometerKm() > 0.0)
                figures.odometerKm = tank.odometerKm();
            // The odometer's km where both fill-ups gave a reading; none when those do not go on.
            const std::optional<double> pumpKm =
                figures.odometerFault.empty() ? std::optional(figures.odometerKm.value_or(*figures.km)) : std::nullopt;
            figures.boardLitres = tank.boardLitres();
            // Pump litres and cost are divided by the odometer's km when there is one, otherwise
            // by the board's; the board's litres on the next line always go with the board's own
            // km. An odometer fault leaves pumpKm empty, and so both pump figures too.
            figures.pumpPer100Km = per100Km(figures.pumpLitres, pumpKm);
            figures.boardPer100Km = per100Km(figures.boardLitres, figures.km);
            figures.costPer100Km = per100Km(figures.cost, pumpKm);
            if (tank.pulses() == 0)
                figures.noRatio = "no distance";
            else if (tank.injectorSeconds() == 0)
                figures.noRatio = "no injector time";
            else
                figures.ratioPercent = percentOf(figures.boardLitres, figures.pumpLitres);
        }
        // The order decides which counter a tank with several troubles goes to: one with an
        // odometer fault and no distance counts as an odometer fault only. The last branch may
        // dereference km and boardLitres because the first has taken every tank without them.
        if (!figures.cut.empty()) {
            ++report.cutTanks;
        } else if (!figures.odometerFault.empty()) {
            ++report.odometerFaultTanks;
        } else if (!figures.noRatio.empty()) {
            ++report.tanksWithoutRatio;
        } else {
            ++report.wholeTanks;
            if (report.from.empty())
                report.from = figures.from;
            report.to = figures.to;
            // Adds 1 or 0, counting the tanks whose pump figures rest on the odometer.
            report.odometerTanks += figures.odometerKm.has_value();
            report.km += *figures.km;
            const double pumpKm = figures.odometerKm.value_or(*figures.km);
            report.pumpKm += pumpKm;
            report.pumpLitres += figures.pumpLitres;
            report.boardLitres += *figures.boardLitres;
            if (figures.ratioPercent)
                ratioSum += *figures.ratioPercent;
            // The km of priced tanks are summed apart, so that cost per 100 km is not diluted by
            // tanks without a price. With 50 for 500 km and another 500 km unpriced, it is 10 per
            // 100 km, not 5.
            if (figures.cost) {
                ++report.pricedTanks;
                report.cost = report.cost.value_or(0) + *figures.cost;
                pricedKm += pumpKm;
            }
        }
        // Tanks left out of the totals are still listed, with the reason in their note.
        report.tanks.push_back(figures);
    }
    if (report.wholeTanks > 0) {
        report.pumpPer100Km = per100Km(report.pumpLitres, report.pumpKm);
        report.boardPer100Km = per100Km(report.boardLitres, report.km);
        // The ratio of the sums, weighted by litres, unlike the mean below, where each tank counts
        // alike. Board 38 of pump 40 (95 %) and 11 of 10 (110 %) give 49 / 50 = 98 % here and a
        // mean of 102.5 %.
        report.ratioPercent = percentOf(report.boardLitres, report.pumpLitres);
        if (report.pumpLitres > 0)
            report.meanRatioPercent = ratioSum / report.wholeTanks;
        report.costPer100Km = per100Km(report.cost, pricedKm);
    }
    return report;
}

// Collects every cell as text first, because a column's width is known only once the header, all
// tanks and the total row are there.
std::string reportTable(const FuelReport& report)
{
    std::vector<std::vector<std::string>> cells;
    cells.push_back({"#", "from", "to", "km", "pump l", "board l", "pump l/100km", "board l/100km",
                     "board/pump %", "cost", "cost/100km", "note"});
    for (const TankFigures& t : report.tanks) {
        std::string note = t.cut;
        // Joins the remarks with "; ", starting from the cut reason when there is one.
        auto add = [&note](const std::string& text) { note += (note.empty() ? "" : "; ") + text; };
        if (!t.noRatio.empty())
            add(t.noRatio);
        if (!t.odometerFault.empty())
            add(t.odometerFault + ": no pump l/100km");
        if (t.odometerKm)
            add("pump l/100km over the odometer's " + fixed(t.odometerKm, 1) + " km");
        if (t.partialFillUps > 0)
            add(plural(t.partialFillUps, "partial fill-up", "partial fill-ups"));
        if (!t.cost)
            add("no price");
        if (!t.tornLines.empty()) {
            std::string lines;
            for (const int line : t.tornLines)
                lines += (lines.empty() ? "" : ", ") + std::to_string(line);
            add(std::string(t.tornLines.size() == 1 ? "row" : "rows") + " torn by a power cut at line" +
                (t.tornLines.size() == 1 ? " " : "s ") + lines + " (if a fill-up, two tanks are one here)");
        }
        cells.push_back({std::to_string(t.number), t.from, t.to, fixed(t.km, 1), fixed(t.pumpLitres, 2),
                         fixed(t.boardLitres, 2), fixed(t.pumpPer100Km, 2), fixed(t.boardPer100Km, 2),
                         fixed(t.ratioPercent, 1), fixed(t.cost, 2), fixed(t.costPer100Km, 2), note});
    }
    if (report.wholeTanks > 0) {
        std::string note = plural(report.wholeTanks, "whole tank", "whole tanks");
        // Said only when some but not all whole tanks have a price; otherwise the cost covers all
        // of them or is "-".
        if (report.pricedTanks > 0 && report.pricedTanks < report.wholeTanks)
            note += "; cost over the " + std::to_string(report.pricedTanks) + " with prices";
        if (report.odometerTanks > 0)
            note += "; pump l/100km over the odometer's km in " + std::to_string(report.odometerTanks);
        cells.push_back({"total", report.from, report.to, fixed(report.km, 1), fixed(report.pumpLitres, 2),
                         fixed(report.boardLitres, 2), fixed(report.pumpPer100Km, 2), fixed(report.boardPer100Km, 2),
                         fixed(report.ratioPercent, 1), fixed(report.cost, 2), fixed(report.costPer100Km, 2), note});
    }

    // Each row must have as many cells as the header: the widths are sized from it and indexed by
    // the row's own columns.
    std::vector<std::size_t> widths(cells[0].size(), 0);
    for (const auto& row : cells) {
        for (std::size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
    std::string text;
    for (const auto& row : cells) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Cannot go below zero, as the column's width is the largest displayWidth in it.
            const std::string pad(widths[c] - displayWidth(row[c]), ' ');
            // The two dates and the note are left-aligned, the figures right-aligned so that their
            // digits line up.
            const bool leftAligned = c == 1 || c == 2 || c + 1 == row.size();
            line += (c == 0 ? "" : "  ") + (leftAligned ? row[c] + pad : pad + row[c]);
        }
        // The note is padded like any other cell; the spaces that leaves at the end of a line are
        // taken off.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        text += line + "\n";
    }
    if (report.meanRatioPercent)
        text += "mean board/pump ratio over " + plural(report.wholeTanks, "whole tank", "whole tanks") + ": " +
                formatFixed(*report.meanRatioPercent, 18, 1) + " %\n";
    if (report.cutTanks > 0)
        text += plural(report.cutTanks, "tank", "tanks") + " cut by a reset: left out of the totals and the mean\n";
    if (report.odometerFaultTanks > 0)
        text += plural(report.odometerFaultTanks, "tank", "tanks") +
                " whose odometer readings do not go on: left out of the totals and the mean\n";
    if (report.tanksWithoutRatio > 0)
        text += plural(report.tanksWithoutRatio, "tank", "tanks") +
                " without distance or injector time (a top-off?): no ratio, left out of the totals and the mean\n";
    return text;
}

// One line per fill-up, full or partial, chosen by its own date and not by the tank it ends. The
// odometer checks cover the whole log, so a reading that goes back outside the range refuses the
// CSV as well.
std::string fillUpCsv(const std::vector<TripLogRow>& rows, const DateRange& range)
{
    const std::vector<std::optional<double>> odometer = odometerAtRows(rows);
    // The empty log is tested first, since front() of an empty vector is undefined.
    if (rows.empty() || !odometer.front())
        throw ToolError{"--csv needs an odometer reading in the trip log: give one with a fill-up, "
                        "varnokctl fillup LITRES --odometer KM"};
    if (const auto back = odometerGoesBack(rows))
        throw ToolError{"--csv: " + odometerBelowText(rows[back->first], rows[back->second]) +
                        ": correct the wrong one in the log"};
    // A point whatever the locale, as fuel-log apps read it.
    const RegionalSettings point;
    std::string csv = "date,odometer,litres,price,cost,partial_fuelup\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TripLogRow& row = rows[i];
        const bool full = row.event == TripEvent::FillUp;
        if ((!full && row.event != TripEvent::PartialFillUp) || !range.contains(row.time))
            continue;
        const double litres = row.litres.value_or(0);
        // A full fill-up of 45.5 litres at 1.8 with the odometer at 120344.6 gives
        // DATE,120345,45.5,1.8,81.90,0. Without a price both fields stay empty but keep their
        // commas: DATE,120345,45.5,,,0.
        csv += dateOf(row.time) + "," + formatFixed(std::round(*odometer[i]), 18, 0, point) + "," +
               formatGeneral(litres, 15, point) + ",";
        if (row.price)
            csv += formatGeneral(*row.price, 15, point) + "," + formatFixed(litres * *row.price, 18, 2, point);
        else
            csv += ",";
        csv += std::string(",") + (full ? "0" : "1") + "\n";
    }
    return csv;
}

// The report is shown before either file is written, so a failed write loses the file but not the
// figures.
int runReport(const CommandLine& args)
{
    const Options options = parseOptions(args);
    // Refused before anything is read or shown: an output in the place of the trip log would leave
    // a fuel-app CSV where every later row is refused.
    if (options.csv)
        checkOutputFile("--csv", *options.csv);
    if (options.png)
        checkOutputFile("--png", *options.png);
    std::vector<TripLogRow> rows;
    std::vector<TornTripLogLine> torn;
    const std::string logPath = driveRootFile(kTripLogName);
    try {
        rows = readTripLog(logPath, &torn);
    } catch (const std::exception& error) {
        throw ToolError{error.what()};
    }
    const std::vector<Tank> tanks = tanksOf(rows, torn);
    const FuelReport report = fuelReport(tanks, options.range);
    // Tells a log without a complete tank from dates that miss the tanks it has: the count outside
    // the dates is added only when tanksOf found some.
    if (report.tanks.empty()) {
        int full = 0;
        for (const TripLogRow& row : rows)
            full += row.event == TripEvent::FillUp;
        throw ToolError{"no tank in " + logPath + rangeText(options.range) +
                        ": a tank runs from one fill-up to full to the next (varnokctl fillup LITRES); the log has " +
                        plural(full, "fill-up to full", "fill-ups to full") +
                        (tanks.empty() ? "" : " and " + plural(static_cast<int>(tanks.size()), "tank", "tanks") +
                                                  " outside the dates")};
    }
    std::fputs((options.json ? reportJson(report) : reportTable(report)).c_str(), stdout);
    std::fflush(stdout);

    if (options.csv) {
        writeOutputFile(*options.csv, fillUpCsv(rows, options.range));
        std::fprintf(stderr, "varnokctl report: fill-ups written to %s\n", options.csv->c_str());
    }
    if (options.png) {
        // Fonts need the toolkit's GUI side; the offscreen platform needs no display.
        static int argc = 3;
        // Static because QGuiApplication keeps references to argc and argv, which must stay valid
        // as long as it exists.
        static char arg0[] = "varnokctl", arg1[] = "-platform", arg2[] = "offscreen";
        static char* argv[] = {arg0, arg1, arg2, nullptr};
        // Without a desktop session the toolkit warns about a runtime folder it does not need here.
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
            if (!message.startsWith(QStringLiteral("QStandardPaths:")))
                std::fprintf(stderr, "%s%s\n", type == QtWarningMsg ? "warning: " : "", qPrintable(message));
        });
        QGuiApplication application(argc, argv);
        // The chart is encoded in memory first, so writeOutputFile gets a finished image and an
        // encoding failure leaves the old file untouched.
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!fuelChart(report).save(&buffer, "PNG"))
            throw ToolError{"cannot write " + *options.png + ": the chart did not encode"};
        writeOutputFile(*options.png, png.toStdString());
        std::fprintf(stderr, "varnokctl report: chart written to %s\n", options.png->c_str());
    }
    return 0;
}

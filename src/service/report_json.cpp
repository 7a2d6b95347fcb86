// varnokctl report --json: the rows the table shows, for scripts. Numbers are unrounded and
// written with a point whatever the locale; a figure the table shows as "-" is null.
//
// Threads: the tool's main thread.
#include <string>
#include <utility>
#include <vector>

#include "service/report.h"
#include "service/service_common.h"

namespace {

using Members = std::vector<std::pair<const char*, std::string>>;

// The values must be finished JSON already: they are inserted as they stand, which lets one object
// hold another, and only the names are quoted here. `indent` is that of the closing brace; the
// members stand two spaces deeper.
std::string object(const Members& members, const char* indent)
{
    std::string text = "{";
    // The comma goes in front of each member but the first, so none trails after the last, which
    // JSON would refuse.
    for (std::size_t i = 0; i < members.size(); ++i)
        text += (i ? ",\n" : "\n") + std::string(indent) + "  " + jsonString(members[i].first) + ": " +
                members[i].second;
    return text + "\n" + indent + "}";
}

}  // namespace

// Works from the inside out: the tank rows and the total are built as text first, then placed as
// the two members of the outer object. Scripts find the figures by these names, so renaming one
// breaks them.
std::string reportJson(const FuelReport& report)
{
    // A report without tanks leaves this as "[]", still a valid array, and the total is then null.
    std::string tanks = "[";
    for (std::size_t i = 0; i < report.tanks.size(); ++i) {
        const TankFigures& t = report.tanks[i];
        // Cut tanks are listed too, and in_total marks the rows that make up the total. A tank
        // that merely lacks a ratio has a null cut and in_total false. Where odometer_km is not
        // null, the pump's figure per 100 km is over that distance and not over km.
        tanks += (i ? ", " : "") +
                 object({{"number", std::to_string(t.number)},
                         {"from", jsonString(t.from)},
                         {"to", jsonString(t.to)},
                         {"partial_fillups", std::to_string(t.partialFillUps)},
                         {"km", jsonNumber(t.km)},
                         {"pump_litres", jsonNumber(t.pumpLitres)},
                         {"board_litres", jsonNumber(t.boardLitres)},
                         {"pump_litres_per_100km", jsonNumber(t.pumpPer100Km)},
                         {"board_litres_per_100km", jsonNumber(t.boardPer100Km)},
                         {"board_pump_percent", jsonNumber(t.ratioPercent)},
                         {"cost", jsonNumber(t.cost)},
                         {"cost_per_100km", jsonNumber(t.costPer100Km)},
                         {"odometer_km", jsonNumber(t.odometerKm)},
                         {"odometer_fault", t.odometerFault.empty() ? "null" : jsonString(t.odometerFault)},
                         {"cut", t.cut.empty() ? "null" : jsonString(t.cut)},
                         {"in_total", t.counted() ? "true" : "false"}},
                        "    ");
    }
    tanks += "]";
    // Totals over the whole tanks only, as the table's last row; none without a whole tank.
    const std::string total =
        report.wholeTanks == 0
            ? "null"
            : object({{"from", jsonString(report.from)},
                      {"to", jsonString(report.to)},
                      {"whole_tanks", std::to_string(report.wholeTanks)},
                      {"odometer_tanks", std::to_string(report.odometerTanks)},
                      {"km", jsonNumber(report.km)},
                      {"pump_litres", jsonNumber(report.pumpLitres)},
                      {"board_litres", jsonNumber(report.boardLitres)},
                      {"pump_litres_per_100km", jsonNumber(report.pumpPer100Km)},
                      {"board_litres_per_100km", jsonNumber(report.boardPer100Km)},
                      {"board_pump_percent", jsonNumber(report.ratioPercent)},
                      {"mean_board_pump_percent", jsonNumber(report.meanRatioPercent)},
                      {"priced_tanks", std::to_string(report.pricedTanks)},
                      {"cost", jsonNumber(report.cost)},
                      {"cost_per_100km", jsonNumber(report.costPer100Km)}},
                     "  ");
    // The indents passed to object() match the nesting: none here, two spaces for the total, four
    // for a tank. The line break ends the output as a line of text.
    return object({{"tanks", tanks}, {"total", total}}, "") + "\n";
}

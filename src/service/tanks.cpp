/*
 * Pairs up the trip log's full fill-ups into tanks, spreads the driver's odometer readings over
 * the log's rows, and words the faults found in those readings. Results depend on the order of the
 * rows, which are taken as they come and never sorted. odometerFault judges one finished tank,
 * while odometerGoesBack checks the whole log and has to find nothing before the output of
 * odometerAtRows means anything. No state survives a call, and the tanks hold copies of their
 * rows.
 */
#include "service/tanks.h"

#include <algorithm>
#include <cstddef>

#include "service/service_common.h"
#include "text/number_format.h"

std::string resetName(const std::string& event)
{
    return event == TripEvent::ResetAll ? "reset-all" : event;
}

std::string odometerBelowText(const TripLogRow& later, const TripLogRow& earlier)
{
    // Both rows must carry a reading, since the optionals are dereferenced unchecked;
    // odometerFault gets here only once odometerKm has returned a value.
    return "the odometer reading of " + std::string(kTripLogName) + " line " + std::to_string(later.line) + " (" +
           settingsNumber(*later.odometer) + " km) is below that of line " + std::to_string(earlier.line) + " (" +
           settingsNumber(*earlier.odometer) + " km)";
}

std::string odometerFault(const Tank& tank)
{
    const std::optional<double> km = tank.odometerKm();
    if (!km || *km > 0)
        return "";
    if (*km < 0)
        return odometerBelowText(tank.end, tank.start);
    // The same reading twice is right for a top-off minutes later, when the board counted nothing either.
    if (tank.pulses() <= 0)
        return "";
    return "the odometer readings of " + std::string(kTripLogName) + " lines " + std::to_string(tank.start.line) +
           " and " + std::to_string(tank.end.line) + " are both " + settingsNumber(*tank.end.odometer) +
           " km, though the board counted " + formatFixed(tank.metres() / 1000.0, 18, 1) + " km";
}

std::vector<Tank> tanksOf(const std::vector<TripLogRow>& rows, const std::vector<TornTripLogLine>& torn)
{
    std::vector<Tank> tanks;
    const TripLogRow* start = nullptr;
    Tank tank;
    bool priced = true;
    for (const TripLogRow& row : rows) {
        const bool full = row.event == TripEvent::FillUp;
        // The closing full fill-up is counted here, before its tank is stored below. The one that
        // opens the first tank is not, as start is still null: its litres replaced fuel burnt
        // earlier.
        if (start && (full || row.event == TripEvent::PartialFillUp)) {
            const double litres = row.litres.value_or(0);
            tank.pumpLitres += litres;
            if (row.price)
                tank.cost = tank.cost.value_or(0) + litres * *row.price;
            else
                priced = false;
            if (!full)
                ++tank.partialFillUps;
        } else if (start && isResetEvent(row.event) && !tank.reset) {
            tank.reset = row;
        }
        if (!full)
            continue;
        if (start) {
            tank.start = *start;
            tank.end = row;
            // One fill-up without a price voids the whole cost, because the sum would cover only
            // part of pumpLitres.
            if (!priced)
                tank.cost.reset();
            for (const TornTripLogLine& t : torn) {
                if (t.line > start->line && t.line < row.line)
                    tank.torn.push_back(t);
            }
            tanks.push_back(tank);
        }
        // The fill-up that ends a tank also begins the next. Whatever gathers after the last full
        // one is dropped, since that tank has no end yet.
        start = &row;
        tank = Tank{};
        priced = true;
    }
    return tanks;
}

std::vector<std::optional<double>> odometerAtRows(const std::vector<TripLogRow>& rows)
{
    // The board's distance from the first row on, in km, continued across resets: each row adds
    // the pulses since the row before at its own k_dist, from zero after a reset of the pulses
    // (whose row holds the pulses it cleared).
    std::vector<double> km(rows.size(), 0.0);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const int64_t base = resetClearsPulses(rows[i - 1].event) ? 0 : rows[i - 1].impulsSpeed;
        // Fewer than before without a reset in the log: counted again from zero.
        const int64_t pulses = rows[i].impulsSpeed >= base ? rows[i].impulsSpeed - base : rows[i].impulsSpeed;
        // With kDist 2, going from 1000 to 1500 pulses adds 500 * 2 / 1000 = 1 km; 200 pulses
        // after a clearing reset add 0.4 km.
        km[i] = km[i - 1] + static_cast<double>(pulses) * rows[i].kDist / 1000.0;
    }
    std::vector<std::size_t> readings;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].odometer)
            readings.push_back(i);
    }
    std::vector<std::optional<double>> odometer(rows.size());
    // front() and back() below need at least one reading.
    if (readings.empty())
        return odometer;
    auto read = [&](std::size_t i) { return *rows[i].odometer; };
    for (std::size_t i = 0; i < readings.front(); ++i)
        odometer[i] = read(readings.front()) - (km[readings.front()] - km[i]);
    for (std::size_t r = 0; r + 1 < readings.size(); ++r) {
        const std::size_t a = readings[r], b = readings[r + 1];
        const double boardKm = km[b] - km[a];
        const double odometerKm = std::max(0.0, read(b) - read(a));
        // The board's km between the two readings scaled to the odometer's: no step at either end.
        const double scale = boardKm > 0 ? odometerKm / boardKm : 0.0;
        // Row b is left to the next span or the final loop. Readings 10000 and 10110 over 100
        // board km give scale 1.1, so a row 50 km in gets 10055.
        for (std::size_t i = a; i < b; ++i)
            odometer[i] = read(a) + (km[i] - km[a]) * scale;
    }
    for (std::size_t i = readings.back(); i < rows.size(); ++i)
        odometer[i] = read(readings.back()) + km[i] - km[readings.back()];
    return odometer;
}

std::optional<std::pair<std::size_t, std::size_t>> odometerGoesBack(const std::vector<TripLogRow>& rows)
{
    std::optional<std::size_t> highest;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].odometer)
            continue;
        if (highest && *rows[i].odometer < *rows[*highest].odometer)
            return std::make_pair(i, *highest);
        // An equal reading moves the mark forward, so 10400, 10480, 10480, 10450 returns rows 3
        // and 2, the nearer of the equals.
        if (!highest || *rows[i].odometer >= *rows[*highest].odometer)
            highest = i;
    }
    return std::nullopt;
}

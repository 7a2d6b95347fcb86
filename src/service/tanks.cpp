#include "service/tanks.h"

#include <cstddef>

namespace {

// Resets after which the board counts its distance from zero: reset-all, and the pulse reset
// (the distance follows the pulse total from the next pulse on).
bool clearsDistance(const std::string& event)
{
    return event == TripEvent::ResetAll || event == TripEvent::ResetPulses;
}

}  // namespace

std::string resetName(const std::string& event)
{
    return event == TripEvent::ResetAll ? "reset-all" : event;
}

std::vector<Tank> tanksOf(const std::vector<TripLogRow>& rows)
{
    std::vector<Tank> tanks;
    const TripLogRow* start = nullptr;
    Tank tank;
    bool priced = true;
    for (const TripLogRow& row : rows) {
        const bool full = row.event == TripEvent::FillUp;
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
            if (!priced)
                tank.cost.reset();
            tanks.push_back(tank);
        }
        start = &row;
        tank = Tank{};
        priced = true;
    }
    return tanks;
}

std::vector<std::optional<double>> odometerAtRows(const std::vector<TripLogRow>& rows)
{
    // The board's distance from the first row on, in km, continued across resets: each row adds
    // what the board counted since the row before, from zero when the distance restarted.
    std::vector<double> km(rows.size(), 0.0);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const double base = clearsDistance(rows[i - 1].event) ? 0.0 : rows[i - 1].dist;
        // Less than before without a reset in the log: counted again from zero.
        const double metres = rows[i].dist >= base ? rows[i].dist - base : rows[i].dist;
        km[i] = km[i - 1] + metres / 1000.0;
    }
    std::vector<std::optional<double>> odometer(rows.size());
    std::optional<std::size_t> reading;  // the latest reading so far
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].odometer)
            reading = i;
        if (reading)
            odometer[i] = *rows[*reading].odometer + km[i] - km[*reading];
    }
    // Rows before the first reading: back from it.
    std::size_t first = 0;
    while (first < rows.size() && !rows[first].odometer)
        ++first;
    for (std::size_t i = 0; i < first && first < rows.size(); ++i)
        odometer[i] = *rows[first].odometer - (km[first] - km[i]);
    return odometer;
}

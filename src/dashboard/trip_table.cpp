#include "dashboard/trip_table.h"

#include <cmath>
#include <limits>
#include <utility>

#include "text/number_format.h"

namespace {

enum Column { StartTimeColumn = 0, ElapsedColumn = 1, StartColumn = 2, StopColumn = 3, ResetColumn = 4 };

constexpr int32_t keyCue = 3;

// Truncation toward zero in extended precision: going through double first would round
// 99.999999999999999989 up to 100 and show an exact 1000 m as 1.00 instead of 0.99. Beyond
// int32 (no real trip gets there) it saturates rather than being undefined; NaN gives 0.
int32_t truncateExtended(long double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0L)
        return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0L)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

} // namespace

TripTable::TripTable(TripGrid& grid, MeasurementStore& store, Clock& clock,
                     std::function<void(int32_t)> cue)
    : grid_(grid), store_(store), clock_(clock), cue_(std::move(cue))
{
}

void TripTable::writeHeadings()
{
    grid_.setCell(StartColumn, 0, "START");
    grid_.setCell(StopColumn, 0, "STOP");
    grid_.setCell(ResetColumn, 0, "RESET");
}

double TripTable::timeOfDay()
{
    const double now = clock_.now();
    return now - std::floor(now);
}

void TripTable::StringGrid1SelectCell(int col, int row)
{
    if (row < firstTripRow || row > lastTripRow)
        return;
    switch (col) {
    case StartColumn:
        start(row);
        break;
    case StopColumn:
        stop(row);
        break;
    case ResetColumn:
        reset(row);
        break;
    default:
        break;
    }
}

void TripTable::start(int row)
{
    if (cue_)
        cue_(keyCue);
    TripRecord& rec = tripRecords_[row];
    // A row keeps its start values until RESET: START after STOP resumes the same trip.
    if (grid_.cell(StartTimeColumn, row).empty()) {
        rec.startTime = timeOfDay();
        grid_.setCell(StartTimeColumn, row, formatTimeOfDay(rec.startTime));
        rec.startFuel = store_.fuelLitres.load();
        rec.startDistance = truncateExtended(store_.distanceMetres.load());
    }
    grid_.setCell(ElapsedColumn, row, "");
    rec.running = true;
}

void TripTable::stop(int row)
{
    if (cue_)
        cue_(keyCue);
    tripRecords_[row].running = false;
}

void TripTable::reset(int row)
{
    if (cue_)
        cue_(keyCue);
    for (int col = StartTimeColumn; col <= ResetColumn; ++col)
        grid_.setCell(col, row, "");
    tripRecords_[row].running = false;
}

void TripTable::refreshRows()
{
    for (int row = firstTripRow; row <= lastTripRow; ++row) {
        const TripRecord& rec = tripRecords_[row];
        if (!rec.running)
            continue;

        // Distance is cut to the hundredth before the layout; the constants are the nearest
        // extended values, a little below 0.001 and 0.01, as on the main gauges.
        const long double metres = static_cast<long double>(store_.distanceMetres.load())
                                   - static_cast<long double>(rec.startDistance);
        const long double km = truncateExtended(metres * 0.001L * 100.0L) * 0.01L;
        grid_.setCell(StartColumn, row, formatFixed(km, 5, 2));

        // Fuel is not cut: the layout rounds it to two decimals.
        const long double litres = static_cast<long double>(store_.fuelLitres.load())
                                   - static_cast<long double>(rec.startFuel);
        grid_.setCell(StopColumn, row, formatFixed(litres, 6, 2));

        // Past midnight the difference is negative; the time layout shows its magnitude.
        const long double elapsed = static_cast<long double>(timeOfDay())
                                    - static_cast<long double>(rec.startTime);
        grid_.setCell(ElapsedColumn, row, formatTimeOfDay(static_cast<double>(elapsed)));
    }
}

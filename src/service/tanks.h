// Tanks: what the trip log's fill-ups say about the fuel used between them. A tank runs from one
// fill-up to full to the next; partial fill-ups between them are summed into the second one's
// litres, since it takes less to fill up after them. Both `calibrate fuel` and `report` count
// tanks this way.
//
// Threads: the tool's main thread; pure functions of the rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "settings/trip_log.h"

struct Tank {
    TripLogRow start;  // the fill-up to full that began it
    TripLogRow end;    // the fill-up to full that ended it
    double pumpLitres = 0;  // the end's litres and the partial fill-ups' between
    int partialFillUps = 0;
    // What the pump charged for those litres, when every one of those fill-ups gave a price.
    std::optional<double> cost;
    // The first reset logged between the two fill-ups (any event beginning with "reset"): the
    // board's totals restarted, so its figures for this tank are not comparable.
    std::optional<TripLogRow> reset;

    double metres() const { return end.dist - start.dist; }
    double injectorSeconds() const { return end.tim - start.tim; }
    // The board's fuel: its injector time at the constant in force when the tank ended. Not the
    // fuel total `rashod`, which the dashboard restarts from zero at every start.
    double boardLitres() const { return injectorSeconds() * end.kRashod; }
    // Cut by a logged reset, or by one the log does not show (the distance or the injector time went back).
    bool cut() const { return reset.has_value() || metres() < 0 || injectorSeconds() < 0; }
};

// The reset as the driver knows it: "reset-all" for the dashboard's reset-all, else the event.
std::string resetName(const std::string& event);

// The tanks of the log, oldest first: one per pair of consecutive fill-ups to full.
std::vector<Tank> tanksOf(const std::vector<TripLogRow>& rows);

// The odometer at each row, carried forward (and back) from the nearest reading the driver gave
// (`fillup --odometer`) by the board's distance, across resets; nothing when the log has no reading.
std::vector<std::optional<double>> odometerAtRows(const std::vector<TripLogRow>& rows);

// Tanks: what the trip log's fill-ups say about the fuel used between them. A tank runs from one
// fill-up to full to the next; partial fill-ups between them are summed into the second one's
// litres, since it takes less to fill up after them. Both `calibrate fuel` and `report` count
// tanks this way.
//
// Threads: the tool's main thread; pure functions of the rows.
#pragma once

#include <optional>
#include <string>
#include <utility>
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
    // Lines a power cut tore between the two fill-ups: one of them may have been a fill-up.
    std::vector<TornTripLogLine> torn;

    int64_t pulses() const { return end.impulsSpeed - start.impulsSpeed; }
    // The board's distance: the pulses between the two fill-ups at the k_dist in force when the
    // tank ended, as its fuel is the injector time at that k_rashod. Not the `dist` column: the
    // dashboard recomputes that from all the pulses at the first pulse after a start, so it jumps
    // with a new k_dist, and after a pulse reset it holds the old distance until the next pulse.
    double metres() const { return static_cast<double>(pulses()) * end.kDist; }
    double injectorSeconds() const { return end.tim - start.tim; }
    // The board's fuel: its injector time at the constant in force when the tank ended. Not the
    // fuel total `rashod`, which sums each injection at the k_rashod of its day (the dashboard
    // keeps it across starts) and so would not follow a calibration.
    double boardLitres() const { return injectorSeconds() * end.kRashod; }
    // The km between the driver's two odometer readings, when both fill-ups carry one: the km the
    // pump's figures go by. None or fewer than none when the readings do not go on (a slip of the
    // pen), which odometerFault names.
    std::optional<double> odometerKm() const
    {
        if (!start.odometer || !end.odometer)
            return std::nullopt;
        return *end.odometer - *start.odometer;
    }
    // Cut by a logged reset, or by one the log does not show (the pulses or the injector time went back).
    bool cut() const { return reset.has_value() || pulses() < 0 || injectorSeconds() < 0; }
};

// The reset as the driver knows it: "reset-all" for the dashboard's reset-all, else the event.
std::string resetName(const std::string& event);

// What is wrong with the tank's two odometer readings, naming both lines, or empty: the later below
// the earlier, or both the same while the board counted distance. Such a tank has no km to set the
// pump's litres against, and the board's are no stand-in for the odometer's.
std::string odometerFault(const Tank& tank);

// "the odometer reading of trips.csv line 5 (10400 km) is below that of line 4 (10480 km)": the
// same words for the report's table, its JSON and --csv.
std::string odometerBelowText(const TripLogRow& later, const TripLogRow& earlier);

// The tanks of the log, oldest first: one per pair of consecutive fill-ups to full, each with the
// torn lines (readTripLog's) that lie between its two fill-ups.
std::vector<Tank> tanksOf(const std::vector<TripLogRow>& rows, const std::vector<TornTripLogLine>& torn = {});

// The odometer at each row from the readings the driver gave (`fillup --odometer`): between two
// readings the board's distance spread over the odometer's, so that it meets both and never goes
// back; after the last and before the first, carried by the board's distance. The board's distance
// between two rows is their pulses at the later row's k_dist, from zero after a reset of the
// pulses, across resets. Nothing when the log has no reading. The readings must not go back
// (odometerGoesBack).
// The first reading below an earlier one: its row and the earlier row's, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> odometerGoesBack(const std::vector<TripLogRow>& rows);
std::vector<std::optional<double>> odometerAtRows(const std::vector<TripLogRow>& rows);

// The trip table: four trip rows the driver starts, stops and clears by touching the grid's
// START, STOP and RESET columns, refreshed with the rest of the display.
//
// Threads: UI thread only. The measurement store is read whole while the monitor thread writes it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "acquisition/measurement_store.h"
#include "platform/platform.h"

// The cells the trip table writes: column and row as the grid counts them, row 0 the headings.
class TripGrid {
public:
    virtual ~TripGrid() = default;
    virtual std::string cell(int col, int row) const = 0;
    virtual void setCell(int col, int row, const std::string& text) = 0;
};

// One trip, kept per grid row.
struct TripRecord {
    double startTime = 0;       // time of day (date-time fraction) of the first START
    int32_t startDistance = 0;  // distanceMetres then, cut toward zero to whole metres
    float startFuel = 0;        // fuelLitres then
    bool running = false;
};

class TripTable {
public:
    static constexpr int firstTripRow = 1;
    static constexpr int lastTripRow = 4;

    // `cue` plays a sound cue by number; the table plays cue 3 on START, STOP and RESET.
    TripTable(TripGrid& grid, MeasurementStore& store, Clock& clock,
              std::function<void(int32_t)> cue);

    // Window creation: the headings over the three touch columns.
    void writeHeadings();

    // A body cell became the grid's current cell: column 2 starts or resumes the row's trip,
    // column 3 stops it, column 4 clears it; columns 0 and 1 do nothing.
    void StringGrid1SelectCell(int col, int row);

    // Display tick: elapsed time, distance and fuel of every running row.
    void refreshRows();

    // Indexed by grid row; rows 1 to 4 are used, the others stay as they started.
    const std::array<TripRecord, 10>& tripRecords() const { return tripRecords_; }

private:
    void start(int row);
    void stop(int row);
    void reset(int row);
    double timeOfDay();

    TripGrid& grid_;
    MeasurementStore& store_;
    Clock& clock_;
    std::function<void(int32_t)> cue_;
    std::array<TripRecord, 10> tripRecords_{};
};

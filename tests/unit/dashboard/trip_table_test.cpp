/*
 * Drives a table of four trips by touches and refresh ticks, and checks cell texts, cues and the
 * records behind the rows. A touch enters through StringGrid1SelectCell, where column 2 starts, 3
 * stops and 4 resets a row; refreshRows then fills the running rows from the store's totals and
 * the clock. A trip's figures are the present totals less those remembered at its start, and these
 * are taken anew only after a reset. The fake grid and the cue callback write to one shared log,
 * so a test clears it before the step whose order it checks.
 */
#include "dashboard/trip_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "text/number_format.h"
#include "unit/acquisition/fake_clock.h"

namespace {

// Cells in memory; every write and every cue goes into one log so that order can be checked.
class FakeGrid : public TripGrid {
public:
    explicit FakeGrid(std::vector<std::string>& log) : log_(log) {}
    std::string cell(int col, int row) const override
    {
        // A cell that was never written reads as empty, just like one that a reset has emptied.
        auto it = cells_.find({col, row});
        return it == cells_.end() ? std::string() : it->second;
    }
    void setCell(int col, int row, const std::string& text) override
    {
        log_.push_back("set " + std::to_string(col) + "," + std::to_string(row) + "=" + text);
        cells_[{col, row}] = text;
    }
    std::vector<std::string> row(int r) const
    {
        std::vector<std::string> texts;
        for (int c = 0; c < 5; ++c)
            texts.push_back(cell(c, r));
        return texts;
    }

private:
    std::vector<std::string>& log_;
    std::map<std::pair<int, int>, std::string> cells_;
};

// A date-time value: a day number plus the time of day.
double at(int day, int h, int m, int s, int ms = 0)
{
    // One day is 1.0, so noon on day 45291 is 45291.5; the milliseconds are divided by the
    // 86400000 in a day.
    return day + (h * 3600000.0 + m * 60000.0 + s * 1000.0 + ms) / 86400000.0;
}

constexpr int day = 45291;
using Texts = std::vector<std::string>;

class TripTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setCurrentRegionalSettings(RegionalSettings{});  // 24-hour, no leading zero, point
        table.writeHeadings();
        // Drops the heading writes, so that a test's log begins with its own first touch.
        log.clear();
    }
    void setTotals(float metres, float litres)
    {
        store.distanceMetres.store(metres);
        store.fuelLitres.store(litres);
    }

    // Members are built in the order declared: the grid refers to the log, and the table to the
    // grid, store and clock, so each must come before its user.
    std::vector<std::string> log;
    FakeGrid grid{log};
    MeasurementStore store;
    FakeClock clock;
    TripTable table{grid, store, clock, [this](int32_t cue) { log.push_back("cue " + std::to_string(cue)); }};
};

TEST_F(TripTableTest, HeadingsNameTheThreeTouchColumns)
{
    EXPECT_EQ(grid.row(0), (Texts{"", "", "START", "STOP", "RESET"}));
}

TEST_F(TripTableTest, StartPlaysTheCueFirstThenTakesStartValuesAndShowsZeroWithinATick)
{
    clock.date = at(day, 14, 5, 9, 400);
    setTotals(4321.7f, 3.25f);
    table.StringGrid1SelectCell(2, 2);

    // A start fills the start time and blanks the elapsed time. Distance and fuel stay untouched
    // until the next refresh.
    EXPECT_EQ(log, (Texts{"cue 3", "set 0,2=14:05:09", "set 1,2="}));
    const TripRecord& rec = table.tripRecords()[2];
    EXPECT_TRUE(rec.running);
    // The start distance is kept in whole metres, 4321.7 becoming 4321, while the start fuel keeps
    // its fraction.
    EXPECT_EQ(rec.startDistance, 4321);
    EXPECT_EQ(rec.startFuel, 3.25f);
    // The time of day is taken from the date-time, so it is exact to far below a millisecond.
    EXPECT_NEAR(rec.startTime, at(0, 14, 5, 9, 400), 1e-9);

    clock.date = at(day, 14, 5, 9, 700);
    table.refreshRows();
    EXPECT_EQ(grid.row(2), (Texts{"14:05:09", "0:00:00", "0.00", "0.00", ""}));
}

TEST_F(TripTableTest, RefreshWritesDistanceThenFuelThenElapsedTimeOfRunningRowsOnly)
{
    clock.date = at(day, 10, 0, 0);
    table.StringGrid1SelectCell(2, 1);
    table.StringGrid1SelectCell(2, 3);
    table.StringGrid1SelectCell(3, 3);
    log.clear();
    setTotals(2500.0f, 0.5f);
    clock.date = at(day, 10, 1, 0);
    table.refreshRows();
    // Row 3 was started and stopped again, so the refresh passes over it and the log holds row 1
    // alone.
    EXPECT_EQ(log, (Texts{"set 2,1=2.50", "set 3,1=0.50", "set 1,1=0:01:00"}));
}

TEST_F(TripTableTest, StartAfterStopResumesWithTheFirstStartValues)
{
    clock.date = at(day, 8, 0, 0);
    setTotals(1000.0f, 1.0f);
    table.StringGrid1SelectCell(2, 1);
    clock.date = at(day, 8, 10, 0);
    setTotals(6000.0f, 1.5f);
    table.refreshRows();
    table.StringGrid1SelectCell(3, 1);
    const Texts frozen = grid.row(1);
    EXPECT_EQ(frozen, (Texts{"8:00:00", "0:10:00", "5.00", "0.50", ""}));

    // Stopped: the ticks leave the row's texts alone.
    clock.date = at(day, 8, 40, 0);
    setTotals(9001.0f, 2.0f);
    table.refreshRows();
    EXPECT_EQ(grid.row(1), frozen);

    log.clear();
    table.StringGrid1SelectCell(2, 1);
    EXPECT_EQ(log, (Texts{"cue 3", "set 1,1="}));
    EXPECT_EQ(table.tripRecords()[1].startDistance, 1000);
    EXPECT_EQ(table.tripRecords()[1].startFuel, 1.0f);
    table.refreshRows();
    // A stop freezes the texts but does not pause the trip. After the resume the figures run from
    // the first start: 9001 - 1000 = 8001 m shows as 8.00, and 8:00 to 8:40 as 0:40:00, the
    // stopped stretch included.
    EXPECT_EQ(grid.row(1), (Texts{"8:00:00", "0:40:00", "8.00", "1.00", ""}));
}

TEST_F(TripTableTest, ResetEmptiesAllFiveCellsInOrderAndTheNextStartTakesNewValues)
{
    clock.date = at(day, 9, 0, 0);
    table.StringGrid1SelectCell(2, 4);
    table.refreshRows();
    grid.setCell(4, 4, "x");  // column 4 is emptied too, whatever it holds
    log.clear();

    table.StringGrid1SelectCell(4, 4);
    EXPECT_EQ(log, (Texts{"cue 3", "set 0,4=", "set 1,4=", "set 2,4=", "set 3,4=", "set 4,4="}));
    EXPECT_FALSE(table.tripRecords()[4].running);
    EXPECT_EQ(grid.row(4), (Texts{"", "", "", "", ""}));

    clock.date = at(day, 9, 30, 0);
    setTotals(777.0f, 0.0f);
    table.StringGrid1SelectCell(2, 4);
    EXPECT_EQ(grid.cell(0, 4), "9:30:00");
    EXPECT_EQ(table.tripRecords()[4].startDistance, 777);
}

TEST_F(TripTableTest, StopAndResetOnAnEmptyRowOnlyPlayTheCue)
{
    table.StringGrid1SelectCell(3, 2);
    EXPECT_EQ(log, (Texts{"cue 3"}));
    log.clear();
    table.StringGrid1SelectCell(4, 2);
    // A reset writes its five empty texts even when the row has nothing in it; a stop writes no
    // cell at all.
    EXPECT_EQ(log, (Texts{"cue 3", "set 0,2=", "set 1,2=", "set 2,2=", "set 3,2=", "set 4,2="}));
    EXPECT_FALSE(table.tripRecords()[2].running);
}

TEST_F(TripTableTest, ColumnsZeroAndOneAndCellsOutsideTheTripRowsDoNothing)
{
    clock.date = at(day, 12, 0, 0);
    table.StringGrid1SelectCell(2, 3);
    log.clear();
    const auto records = table.tripRecords();
    // Row 3 is running, so a touch on its columns 0 and 1 could do harm if it were taken for a
    // stop or reset. The rest are the heading row, rows 5 and -1, and column 5. None of them may
    // even play the cue.
    const std::pair<int, int> cells[] = {{0, 3}, {1, 3}, {0, 1}, {1, 4}, {2, 0}, {3, 0}, {4, 0}, {2, 5}, {2, -1}, {5, 2}};
    for (auto [col, row] : cells)
        table.StringGrid1SelectCell(col, row);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(grid.row(0), (Texts{"", "", "START", "STOP", "RESET"}));
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(table.tripRecords()[i].running, records[i].running) << i;
}

TEST_F(TripTableTest, PastMidnightShowsTheMagnitudeOfTheTimeOfDayDifference)
{
    clock.date = at(day, 23, 0, 0);
    table.StringGrid1SelectCell(2, 2);
    clock.date = at(day + 1, 0, 30, 0);
    table.refreshRows();
    // Only the times of day are subtracted: 0:30 less 23:00 is -22:30, and the sign is dropped.
    EXPECT_EQ(grid.cell(1, 2), "22:30:00");
}

// Distance is cut to the hundredth with the slightly low constants; fuel is rounded by the layout.
TEST_F(TripTableTest, TripFiguresCutTheDistanceAndRoundTheFuel)
{
    struct Case {
        float startMetres, startLitres, metres, litres;
        const char* distance;
        const char* fuel;
    };
    // In the third row the totals fall from 12345 m to 100 m, a difference of -12245 m. The cut
    // goes toward zero, so -12.245 becomes -12.24 and not -12.25.
    const Case cases[] = {
        {0.0f, 0.265f, 1235.0f, 1.5f, "1.23", "1.24"},  // 1.235 cut, 1.23500001 rounded up
        {0.0f, 0.0f, 1000.0f, 0.0f, "0.99", "0.00"},    // 1000 x 0.001L x 100 lands below 100
        {12345.0f, 2.0f, 100.0f, 0.0f, "-12.24", "-2.00"},  // totals reset under a running trip
        {0.0f, 0.0f, 1234560.0f, 0.004f, "1234.60", "0.00"},  // five significant digits
        {500.9f, 0.0f, 500.9f, 0.0f, "0.00", "0.00"},  // start metres cut to 500: 0.9 m is no km
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.distance) + " / " + c.fuel);
        clock.date = at(day, 7, 0, 0);
        // The reset must come before the start; without it the start would resume the previous
        // case's trip and keep its start values.
        table.StringGrid1SelectCell(4, 1);
        setTotals(c.startMetres, c.startLitres);
        table.StringGrid1SelectCell(2, 1);
        setTotals(c.metres, c.litres);
        table.refreshRows();
        EXPECT_EQ(grid.cell(2, 1), c.distance);
        EXPECT_EQ(grid.cell(3, 1), c.fuel);
    }
}

TEST_F(TripTableTest, OnlyRecordsOneToFourAreEverTouched)
{
    clock.date = at(day, 6, 0, 0);
    setTotals(50.0f, 1.0f);
    for (int row = 1; row <= 4; ++row)
        table.StringGrid1SelectCell(2, row);
    table.refreshRows();
    // The grid row is used directly as the record's index, so record 0 belongs to the heading row
    // and those from 5 up have no row. They must keep their initial values.
    for (int i : {0, 5, 6, 7, 8, 9}) {
        const TripRecord& rec = table.tripRecords()[i];
        EXPECT_FALSE(rec.running) << i;
        EXPECT_EQ(rec.startDistance, 0) << i;
        EXPECT_EQ(rec.startFuel, 0.0f) << i;
        EXPECT_EQ(rec.startTime, 0.0) << i;
    }
    for (int row = 1; row <= 4; ++row)
        EXPECT_TRUE(table.tripRecords()[row].running) << row;
}

} // namespace

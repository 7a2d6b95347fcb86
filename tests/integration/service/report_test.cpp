// The fuel report over a fixture log on disk: the exact table (partial fill-ups, a reset between
// two fill-ups, a missing price, a torn last row), the tanks a date range picks, the fill-ups for
// fuel-log apps with the odometer carried forward, and the chart probed at its bars' tops, its
// ratio points, its 100 % line and its title.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QPainter>

#include "../../support/temp_files.h"
#include "service/report.h"
#include "service/service_common.h"
#include "text/number_format.h"

namespace {

// Four tanks: the first plain, the second with a partial fill-up, the third cut by a reset-all
// (the dashboard's exit and reset rows between), the fourth without a price; then a fill-up a
// power cut tore off. The fuel total `rashod` is what the dashboard saves: each injection at the
// k_rashod of its day, so it is not the board's figure for a tank.
const std::string kFixture =
    "time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price,odometer\n"
    "2026-03-01T09:00:00+03:00,fillup,10000,0.8,32.6,25527,0.39174208,0.02455,40,55.9,48210\n"
    "2026-03-09T18:00:00+03:00,fillup,522000,6.2,1560.1,1332510,0.39174208,0.02455,38.5,56.2,\n"
    "2026-03-14T12:30:00+03:00,fillup-partial,760000,1.4,2317.7,1940052,0.39174208,0.02455,15,57,\n"
    "2026-03-20T19:15:00+03:00,fillup,1003000,9.7,3099.8,2560352,0.39174208,0.02455,24,56.8,\n"
    "2026-03-25T08:40:00+03:00,exit,1200000,4.8,3714.9,3063240,0.39174208,0.02455,,,\n"
    "2026-03-25T08:41:00+03:00,reset,1200000,4.8,3714.9,3063240,0.39174208,0.02455,,,\n"
    "2026-03-30T17:05:00+03:00,fillup,300000,2.5,936.9,765809,0.39174208,0.02455,41,57.1,\n"
    "2026-04-08T10:20:00+03:00,fillup,790000,0.3,2407.4,2016632,0.39174208,0.02455,37.2,,\n"
    "2026-04-15T08:00:00+03:00,fillup,12";

// What the fixture's whole tanks are, worked out by hand: km, pump litres, board litres (the
// injector seconds between the fill-ups at 0.02455 l/s; the rashod column restarts with every
// start of the dashboard and is not used).
struct Expected {
    int index;  // in the report
    double km, pump, board;
};
const Expected kWholeTanks[] = {
    {0, 512, 38.5, 1527.5 * 0.02455},     // 522000 - 10000 m; 1560.1 - 32.6 s = 37.50 l
    {1, 481, 15 + 24, 1539.7 * 0.02455},  // the partial 15 l summed in; 3099.8 - 1560.1 s = 37.80 l
    {3, 490, 37.2, 1470.5 * 0.02455},     // after the reset: 790000 - 300000 m; 2407.4 - 936.9 s = 36.10 l
};

class Report : public ::testing::Test {
protected:
    void SetUp() override
    {
        setCurrentRegionalSettings(RegionalSettings{});
        testfiles::writeFile(dir.file(kTripLogName), kFixture);
        rows = readTripLog(dir.file(kTripLogName));
    }
    void TearDown() override { setCurrentRegionalSettings(RegionalSettings{}); }

    FuelReport report(const DateRange& range = {}) const { return fuelReport(tanksOf(rows), range); }

    testfiles::TempDir dir{"varnok-report"};
    std::vector<TripLogRow> rows;
};

TEST_F(Report, TheFixtureGivesTheExactTable)
{
    // Tank 1: 38.5 l / 512 km = 7.52, 37.50 l / 512 km = 7.32, 37.50 / 38.5 = 97.4 %, 38.5 l x 56.2 = 2163.70.
    // Tank 2: 39 l / 481 km = 8.11, 37.80 / 39 = 96.9 %, 15 x 57 + 24 x 56.8 = 2218.20; its km are
    // 1227842 pulses x 0.39174208 = 480.998 km, so 461.17 per 100 km.
    // Totals over tanks 1, 2 and 4: 1483 km, 114.7 l, 111.40 l, 111.40 / 114.7 = 97.1 %; the cost over
    // tanks 1 and 2 only (993 km); the mean of 97.40, 96.92 and 97.05 is 97.1 %.
    EXPECT_EQ(reportTable(report()),
              "    #  from        to              km  pump l  board l  pump l/100km  board l/100km  board/pump %     cost  cost/100km  note\n"
              "    1  2026-03-01  2026-03-09   512.0   38.50    37.50          7.52           7.32          97.4  2163.70      422.60\n"
              "    2  2026-03-09  2026-03-20   481.0   39.00    37.80          8.11           7.86          96.9  2218.20      461.17  1 partial fill-up\n"
              "    3  2026-03-20  2026-03-30       -   41.00        -             -              -             -  2341.10           -  cut by reset-all on 2026-03-25\n"
              "    4  2026-03-30  2026-04-08   490.0   37.20    36.10          7.59           7.37          97.0        -           -  no price\n"
              "total  2026-03-01  2026-04-08  1483.0  114.70   111.40          7.73           7.51          97.1  4381.90      441.28  3 whole tanks; cost over the 2 with prices\n"
              "mean board/pump ratio over 3 whole tanks: 97.1 %\n"
              "1 tank cut by a reset: left out of the totals and the mean\n");
}

TEST_F(Report, NumbersTakeTheLocaleSeparator)
{
    RegionalSettings comma;
    comma.decimalSeparator = ",";
    setCurrentRegionalSettings(comma);
    const std::string table = reportTable(report());
    EXPECT_NE(table.find("    1  2026-03-01  2026-03-09   512,0   38,50    37,50          7,52           7,32          97,4  2163,70      422,60\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("over 3 whole tanks: 97,1 %\n"), std::string::npos) << table;
}

TEST_F(Report, ADateRangePicksTanksByTheFillUpThatEndedThem)
{
    const struct {
        DateRange range;
        std::vector<int> tanks;
        int whole;
    } cases[] = {
        {{}, {1, 2, 3, 4}, 3},
        {{"2026-03-10", std::nullopt}, {2, 3, 4}, 2},
        {{std::nullopt, "2026-03-20"}, {1, 2}, 2},       // both ends included
        {{"2026-03-21", "2026-03-31"}, {3}, 0},          // only the cut tank: no totals
        {{"2026-05-01", std::nullopt}, {}, 0},
    };
    for (const auto& c : cases) {
        const FuelReport r = report(c.range);
        std::vector<int> numbers;
        for (const TankFigures& t : r.tanks)
            numbers.push_back(t.number);
        EXPECT_EQ(numbers, c.tanks) << c.range.from.value_or("-") << " " << c.range.to.value_or("-");
        EXPECT_EQ(r.wholeTanks, c.whole);
        EXPECT_EQ(r.meanRatioPercent.has_value(), c.whole > 0);
    }
}

TEST_F(Report, EveryKindOfResetCutsATankAndCalibrationSeesTheSame)
{
    // A single reset between two fill-ups, and pulses that went back without a reset in the log.
    std::vector<TripLogRow> log = {rows[0], rows[1]};
    TripLogRow injector = rows[1];
    injector.event = "reset-injector";
    injector.time = "2026-03-05T10:00:00+03:00";
    log.insert(log.begin() + 1, injector);
    TripLogRow back = rows[1];
    back.time = "2026-03-12T10:00:00+03:00";
    back.impulsSpeed = 5000;
    log.push_back(back);
    const std::vector<Tank> tanks = tanksOf(log);
    ASSERT_EQ(tanks.size(), 2u);
    EXPECT_TRUE(tanks[0].cut());
    EXPECT_EQ(tanks[0].reset->event, "reset-injector");
    EXPECT_TRUE(tanks[1].cut());
    const FuelReport r = fuelReport(tanks, {});
    EXPECT_EQ(r.tanks[0].cut, "cut by reset-injector on 2026-03-05");
    EXPECT_EQ(r.tanks[1].cut, "cut: the board's totals went back (a reset not in the log)");
    EXPECT_EQ(r.wholeTanks, 0);
}

TEST_F(Report, TheFillUpsForFuelLogAppsCarryTheOdometerForwardByTheBoardsDistance)
{
    // 48210 km at the first fill-up; then the board's distance: +512, +238, +243, +197 to the
    // reset-all (1200000 m), +300 after it, +490.
    EXPECT_EQ(fillUpCsv(rows, {}),
              "date,odometer,litres,price,cost,partial_fuelup\n"
              "2026-03-01,48210,40,55.9,2236.00,0\n"
              "2026-03-09,48722,38.5,56.2,2163.70,0\n"
              "2026-03-14,48960,15,57,855.00,1\n"
              "2026-03-20,49203,24,56.8,1363.20,0\n"
              "2026-03-30,49700,41,57.1,2341.10,0\n"
              "2026-04-08,50190,37.2,,,0\n");
    // A reading given later counts backwards as well.
    std::vector<TripLogRow> later = rows;
    later[0].odometer.reset();
    later[3].odometer = 49203;
    EXPECT_EQ(fillUpCsv(later, {"2026-03-01", "2026-03-09"}),
              "date,odometer,litres,price,cost,partial_fuelup\n"
              "2026-03-01,48210,40,55.9,2236.00,0\n"
              "2026-03-09,48722,38.5,56.2,2163.70,0\n");
    later[3].odometer.reset();
    EXPECT_THROW(fillUpCsv(later, {}), ToolError);
}

bool near(QRgb pixel, const QColor& colour)
{
    return std::abs(qRed(pixel) - colour.red()) < 8 && std::abs(qGreen(pixel) - colour.green()) < 8 &&
           std::abs(qBlue(pixel) - colour.blue()) < 8;
}

const QColor kPumpColour(192, 192, 192);
const QColor kBoardColour(0, 255, 0);
const QColor kRatioColour(255, 69, 0);
const QColor kWhite(255, 255, 255);

// The bar's colour ends at `top`: none of its columns has it two pixels above, most have it two
// below (the ratio line may cross some).
void expectBarTop(const QImage& image, const QRect& bar, int top, const QColor& colour, const char* what)
{
    ASSERT_FALSE(bar.isNull()) << what;
    int below = 0;
    for (int x = bar.left() + 1; x < bar.right(); ++x) {
        EXPECT_FALSE(near(image.pixel(x, top - 2), colour)) << what << " taller than its value at x " << x;
        below += near(image.pixel(x, top + 2), colour);
    }
    EXPECT_GT(below, (bar.width() - 2) / 2) << what << " lower than its value";
}

TEST_F(Report, TheChartShowsTheNumbersAtTheirHeights)
{
    const FuelReport r = report();
    const ChartLayout layout = fuelChartLayout(r);
    const QImage image = fuelChart(r);
    ASSERT_EQ(image.size(), QSize(792, 576));
    // This fixture's axes: up to 10 L/100 km (the tallest is 8.11); 95 to 105 % (the farthest 96.9 %).
    ASSERT_EQ(layout.litresAxisMax, 10);
    ASSERT_EQ(layout.ratioAxisMin, 95);
    ASSERT_EQ(layout.ratioAxisMax, 105);
    const QRect plot = layout.plot;
    const int baseline = plot.y() + plot.height();
    auto yOf = [&](double value, double low, double high) {
        return baseline - static_cast<int>(std::lround((value - low) / (high - low) * plot.height()));
    };

    for (const Expected& e : kWholeTanks) {
        SCOPED_TRACE(e.index);
        expectBarTop(image, layout.pumpBars[e.index], yOf(e.pump / e.km * 100, 0, 10), kPumpColour, "pump bar");
        expectBarTop(image, layout.boardBars[e.index], yOf(e.board / e.km * 100, 0, 10), kBoardColour, "board bar");
        const int y = yOf(e.board / e.pump * 100, 95, 105);
        EXPECT_TRUE(near(image.pixel(layout.slotCentres[e.index], y), kRatioColour)) << "ratio point at y " << y;
    }

    // The cut tank: no bar in its slot.
    const int cut = layout.slotCentres[2];
    for (int x = cut - 30; x <= cut + 30; ++x) {
        for (int y = plot.y(); y < baseline; ++y) {
            ASSERT_FALSE(near(image.pixel(x, y), kPumpColour) || near(image.pixel(x, y), kBoardColour)) << x << "," << y;
        }
    }

    // The 100 % line: half way up the ratio axis, across the plot, nothing white just off it.
    const int hundred = yOf(100, 95, 105);
    for (const int x : {plot.x() + 2, (layout.slotCentres[0] + layout.slotCentres[1]) / 2, plot.right() - 2}) {
        EXPECT_TRUE(near(image.pixel(x, hundred), kWhite)) << "x " << x;
        EXPECT_FALSE(near(image.pixel(x, hundred - 3), kWhite)) << "x " << x;
        EXPECT_FALSE(near(image.pixel(x, hundred + 3), kWhite)) << "x " << x;
    }
}

TEST_F(Report, TheChartsTitleIsTheDateRangeOfItsTanks)
{
    const FuelReport r = report();
    const ChartLayout layout = fuelChartLayout(r);
    const QImage chart = fuelChart(r).copy(layout.title);
    auto rendered = [&](const QString& text) {
        QImage image(792, 576, QImage::Format_RGB32);
        image.fill(Qt::black);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::TextAntialiasing);
        drawChartTitle(painter, layout.title, text);
        painter.end();
        return image.copy(layout.title);
    };
    EXPECT_EQ(chart, rendered(QStringLiteral("Fuel by tank, board against pump, 2026-03-01 \u2013 2026-04-08")));
    // The comparison tells one date from another.
    EXPECT_NE(chart, rendered(QStringLiteral("Fuel by tank, board against pump, 2026-03-01 \u2013 2026-04-09")));
}

TEST_F(Report, NoChartForFewerThanTwoWholeTanks)
{
    for (const DateRange& range : {DateRange{std::nullopt, "2026-03-09"}, DateRange{"2026-03-21", "2026-03-31"},
                                   DateRange{"2026-05-01", std::nullopt}}) {
        try {
            fuelChart(report(range));
            ADD_FAILURE() << "a chart of fewer than two tanks";
        } catch (const ToolError& error) {
            EXPECT_NE(error.message.find("needs at least two whole tanks"), std::string::npos) << error.message;
        }
    }
}

// ---- Distance from the pulses at the later row's k_dist, tanks without a ratio, the odometer
// between two readings, the pump's figure over the odometer's km, torn rows inside a tank ----

// A row as the dashboard logs it: its distance is the pulses at its k_dist, unless `dist` says
// what a stale one held (the distance follows the pulses only from the next pulse on).
struct RowSpec {
    const char* event;
    int64_t pulses;
    double kDist;
    double tim;
    std::optional<double> litres = std::nullopt;
    std::optional<double> odometer = std::nullopt;
    std::optional<double> dist = std::nullopt;
};

std::vector<TripLogRow> logOf(const std::vector<RowSpec>& specs)
{
    std::vector<TripLogRow> rows;
    for (const RowSpec& s : specs) {
        TripLogRow row;
        row.line = static_cast<int>(rows.size()) + 2;
        row.time = "2026-05-" + std::string(row.line < 10 ? "0" : "") + std::to_string(row.line) + "T10:00:00+03:00";
        row.event = s.event;
        row.impulsSpeed = s.pulses;
        row.kDist = s.kDist;
        row.dist = s.dist.value_or(static_cast<double>(s.pulses) * s.kDist);
        row.tim = s.tim;
        row.kRashod = 0.02455;
        row.litres = s.litres;
        row.odometer = s.odometer;
        rows.push_back(row);
    }
    return rows;
}

TEST(ReportDistance, ATanksKmAreItsPulsesAtTheLaterRowsKDist)
{
    // 50 million pulses on the car, then 1.3 million in the tank; `calibrate distance --write` set
    // the new k_dist between the two fill-ups, so the dashboard's total distance jumped with it.
    const struct {
        double newKDist;
        double km;
    } cases[] = {{0.38, 494}, {0.39, 507}, {0.40, 520}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newKDist);
        const auto rows = logOf({{TripEvent::FillUp, 50'000'000, 0.39, 100000, 40},
                                 {TripEvent::FillUp, 51'300'000, c.newKDist, 101400, 36}});
        const FuelReport r = fuelReport(tanksOf(rows), {});
        ASSERT_EQ(r.tanks.size(), 1u);
        EXPECT_EQ(r.tanks[0].cut, "");
        ASSERT_TRUE(r.tanks[0].km);
        EXPECT_NEAR(*r.tanks[0].km, c.km, 1e-6);
        EXPECT_NEAR(*r.tanks[0].pumpPer100Km, 36 / c.km * 100, 1e-9);
    }
}

TEST(ReportDistance, APulseResetWhileParkedCutsOnlyItsOwnTankAndIsCountedOnce)
{
    // reset-pulses logs the totals before it; the fill-up after it, before the next pulse, has no
    // pulses but the old distance.
    const auto rows = logOf({{TripEvent::FillUp, 1'000'000, 0.4, 1000, 40, 48000},
                             {TripEvent::ResetPulses, 2'250'000, 0.4, 2500},
                             {TripEvent::FillUp, 0, 0.4, 2510, 37, std::nullopt, 900'000},
                             {TripEvent::FillUp, 1'200'000, 0.4, 3950, 36}});
    const FuelReport r = fuelReport(tanksOf(rows), {});
    ASSERT_EQ(r.tanks.size(), 2u);
    EXPECT_EQ(r.tanks[0].cut, "cut by reset-pulses on 2026-05-03");
    EXPECT_EQ(r.tanks[1].cut, "") << "a whole tank";
    EXPECT_NEAR(r.tanks[1].km.value_or(0), 480, 1e-9);
    // 500 km to the reset, none while parked, 480 after.
    EXPECT_EQ(fillUpCsv(rows, {}),
              "date,odometer,litres,price,cost,partial_fuelup\n"
              "2026-05-02,48000,40,,,0\n"
              "2026-05-04,48500,37,,,0\n"
              "2026-05-05,48980,36,,,0\n");
}

TEST(ReportDistance, ATankWithoutDistanceOrInjectorTimeHasNoRatioAndStaysOutOfTheMean)
{
    // Two real tanks at 97.2 %; between them either a top-off two minutes after the fill-up (no
    // pulses, no injector time) or a tank whose injector line gave nothing.
    const double board = 37.5;             // litres the board counted in each real tank
    const double pump = board / 0.972;     // 97.2 %
    const double seconds = board / 0.02455;
    const struct {
        const char* name;
        int64_t pulses;
        double seconds;
        const char* note;
    } cases[] = {
        {"top-off", 0, 0, "no distance"},
        {"no injector time", 1'000'000, 0, "no injector time"},
        {"no pulses", 0, 900, "no distance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = logOf({{TripEvent::FillUp, 1'000'000, 0.4, 1000, 40},
                                 {TripEvent::FillUp, 2'250'000, 0.4, 1000 + seconds, pump},
                                 {TripEvent::FillUp, 2'250'000 + c.pulses, 0.4, 1000 + seconds + c.seconds, 2},
                                 {TripEvent::FillUp, 3'500'000 + c.pulses, 0.4, 1000 + 2 * seconds + c.seconds, pump}});
        const FuelReport r = fuelReport(tanksOf(rows), {});
        ASSERT_EQ(r.tanks.size(), 3u);
        EXPECT_FALSE(r.tanks[1].ratioPercent);
        EXPECT_EQ(r.wholeTanks, 2);
        ASSERT_TRUE(r.meanRatioPercent);
        EXPECT_NEAR(*r.meanRatioPercent, 97.2, 1e-9);
        EXPECT_NEAR(*r.ratioPercent, 97.2, 1e-9) << "the totals are over the two real tanks";
        const std::string table = reportTable(r);
        EXPECT_NE(table.find(c.note), std::string::npos) << table;
        const ChartLayout layout = fuelChartLayout(r);
        EXPECT_EQ(layout.ratioAxisMin, 95);
        EXPECT_EQ(layout.ratioAxisMax, 105);
    }
}

TEST(ReportDistance, BetweenTwoReadingsTheOdometerMeetsBothAndNeverGoesBack)
{
    // The board reads 3 % high: 510 km of pulses where the odometer says 480 km.
    const auto rows = logOf({{TripEvent::FillUp, 0, 0.5, 0, 40, 10000},
                             {TripEvent::FillUp, 1'000'000, 0.5, 1000, 38},
                             {TripEvent::FillUp, 1'020'000, 0.5, 1010, 2, 10480},
                             {TripEvent::FillUp, 2'020'000, 0.5, 2010, 36}});
    EXPECT_EQ(fillUpCsv(rows, {}),
              "date,odometer,litres,price,cost,partial_fuelup\n"
              "2026-05-02,10000,40,,,0\n"
              "2026-05-03,10471,38,,,0\n"  // 500 of the board's 510 km, scaled to the odometer's 480
              "2026-05-04,10480,2,,,0\n"
              "2026-05-05,10980,36,,,0\n");  // after the last reading: the board's km
    // A reading below an earlier one is a slip of the pen: named, not spread backwards.
    std::vector<TripLogRow> slip = rows;
    slip[3].odometer = 10400;
    try {
        fillUpCsv(slip, {});
        ADD_FAILURE() << "a reading that goes back was taken";
    } catch (const ToolError& error) {
        EXPECT_NE(error.message.find("line 5 (10400 km) is below that of line 4 (10480 km)"), std::string::npos)
            << error.message;
    }
}

TEST(ReportDistance, ThePumpsFigureTakesTheOdometersKmWhereBothFillUpsGaveOne)
{
    const auto rows = logOf({{TripEvent::FillUp, 0, 0.5, 0, 40, 10000},
                             {TripEvent::FillUp, 1'000'000, 0.5, 1500, 36, 10480},
                             {TripEvent::FillUp, 2'000'000, 0.5, 3000, 37.5}});
    const FuelReport r = fuelReport(tanksOf(rows), {});
    ASSERT_EQ(r.tanks.size(), 2u);
    EXPECT_NEAR(r.tanks[0].km.value_or(0), 500, 1e-9) << "the board's km stay";
    EXPECT_NEAR(*r.tanks[0].pumpPer100Km, 36.0 / 480 * 100, 1e-9);
    EXPECT_NEAR(*r.tanks[0].boardPer100Km, 1500 * 0.02455 / 500 * 100, 1e-9);
    EXPECT_NEAR(*r.tanks[1].pumpPer100Km, 37.5 / 500 * 100, 1e-9) << "one reading only: the board's km";
    const std::string table = reportTable(r);
    EXPECT_NE(table.find("pump l/100km over the odometer's 480.0 km"), std::string::npos) << table;
    EXPECT_NEAR(*r.pumpPer100Km, (36 + 37.5) / 980 * 100, 1e-9) << "the total over the km each tank used";
}

TEST(ReportDistance, ATankWhoseOdometerReadingsDoNotGoOnIsNamedTheSameInEveryOutput)
{
    // 100 km by the board between two fill-ups that both carry a reading: the odometer's km are
    // the ones, and here they are none or fewer than none. No pump figure over the board's km
    // stands in for them: the tank says which two lines, and stays out of the totals.
    const struct {
        const char* name;
        double later;
        const char* fault;
        const char* csv;  // what --csv says of the same two lines; empty when it writes them
    } cases[] = {
        {"equal", 1000, "the odometer readings of trips.csv lines 2 and 3 are both 1000 km, though the board counted 100.0 km", ""},
        {"lower", 900, "the odometer reading of trips.csv line 3 (900 km) is below that of line 2 (1000 km)",
         "--csv: the odometer reading of trips.csv line 3 (900 km) is below that of line 2 (1000 km)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = logOf({{TripEvent::FillUp, 0, 0.5, 0, 40, 1000},
                                 {TripEvent::FillUp, 200'000, 0.5, 240, 6, c.later},
                                 {TripEvent::FillUp, 400'000, 0.5, 480, 6}});
        const FuelReport r = fuelReport(tanksOf(rows), {});
        ASSERT_EQ(r.tanks.size(), 2u);
        const TankFigures& t = r.tanks[0];
        EXPECT_FALSE(t.pumpPer100Km) << "6 l over the board's 100 km: " << t.pumpPer100Km.value_or(0);
        EXPECT_FALSE(t.costPer100Km);
        EXPECT_NEAR(t.boardPer100Km.value_or(0), 240 * 0.02455, 1e-9) << "the board's own figure stays";
        EXPECT_EQ(r.wholeTanks, 1) << "only the second tank is counted";
        EXPECT_NEAR(r.pumpPer100Km.value_or(0), 6.0, 1e-9);
        EXPECT_EQ(r.odometerTanks, 0);

        const std::string table = reportTable(r);
        EXPECT_NE(table.find(std::string(c.fault) + ": no pump l/100km"), std::string::npos) << table;
        EXPECT_NE(table.find("1 tank whose odometer readings do not go on: left out of the totals and the mean\n"),
                  std::string::npos)
            << table;
        const std::string json = reportJson(r);
        EXPECT_NE(json.find("\"odometer_fault\": \"" + std::string(c.fault) + "\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"pump_litres_per_100km\": null"), std::string::npos) << json;
        if (*c.csv) {
            try {
                fillUpCsv(rows, {});
                ADD_FAILURE() << "a reading that goes back was written";
            } catch (const ToolError& error) {
                EXPECT_NE(error.message.find(c.csv), std::string::npos) << error.message;
            }
        } else {
            EXPECT_EQ(fillUpCsv(rows, {}),
                      "date,odometer,litres,price,cost,partial_fuelup\n"
                      "2026-05-02,1000,40,,,0\n"
                      "2026-05-03,1000,6,,,0\n"
                      "2026-05-04,1100,6,,,0\n");
        }
    }
}

TEST(ReportDistance, TheTotalRowsDatesAreThoseOfTheTanksItCounts)
{
    // A top-off minutes after a fill-up, first or last: a tank without distance, left out of the
    // totals, and so out of their dates.
    const double seconds = 37.5 / 0.02455;
    const auto rows = logOf({{TripEvent::FillUp, 1'000'000, 0.4, 1000, 40},
                             {TripEvent::FillUp, 1'000'000, 0.4, 1000, 2},
                             {TripEvent::FillUp, 2'250'000, 0.4, 1000 + seconds, 38},
                             {TripEvent::FillUp, 3'500'000, 0.4, 1000 + 2 * seconds, 38},
                             {TripEvent::FillUp, 3'500'000, 0.4, 1000 + 2 * seconds, 1}});
    const FuelReport r = fuelReport(tanksOf(rows), {});
    ASSERT_EQ(r.tanks.size(), 4u);
    EXPECT_EQ(r.wholeTanks, 2);
    const std::string table = reportTable(r);
    EXPECT_NE(table.find("\ntotal  2026-05-03  2026-05-05 "), std::string::npos) << table;
    const std::string json = reportJson(r);
    EXPECT_NE(json.find("\n    \"from\": \"2026-05-03\",\n    \"to\": \"2026-05-05\""), std::string::npos) << json;
}

TEST_F(Report, ATornRowInsideATankIsNamedInItsNote)
{
    // A fill-up torn in its litres between the first two fill-ups, marked by the next append.
    std::string log = kFixture.substr(0, kFixture.rfind('\n') + 1);
    const std::size_t second = log.find("2026-03-09T18");
    log.insert(second, "2026-03-05T18:00:00+03:00,fillup,270000,3,800,689235,0.39174208,0.02455,2,#torn\n");
    testfiles::writeFile(dir.file(kTripLogName), log);
    std::vector<TornTripLogLine> torn;
    rows = readTripLog(dir.file(kTripLogName), &torn);
    ASSERT_EQ(torn.size(), 1u);
    const std::string table = reportTable(fuelReport(tanksOf(rows, torn), {}));
    EXPECT_NE(table.find("1  2026-03-01  2026-03-09   512.0"), std::string::npos) << table;
    EXPECT_NE(table.find("row torn by a power cut at line 3"), std::string::npos) << table;
}

// ---- JSON text for scripts: always UTF-8, whatever the bytes it quotes ----

TEST(JsonText, EveryStringIsValidUtf8AndEscaped)
{
    const struct {
        std::string raw, json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"\"\\\n\t\x01", "\"\\\"\\\\\\n\\t\\u0001\""},
        {"\xD0\x9F\xD1\x80\xD0\xB8", "\"\xD0\x9F\xD1\x80\xD0\xB8\""},      // Cyrillic passes as it is
        {"/dev/tty\xDE", "\"/dev/tty\xEF\xBF\xBD\""},                             // a cp1251 byte
        {"\xD0\x9F\xD1", "\"\xD0\x9F\xEF\xBF\xBD\""},                          // cut inside a letter
        {"\xE2\x82\xAC\xE2\x82", "\"\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD\""},  // one U+FFFD per byte
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                          // an overlong slash
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},        // a surrogate
        {"\xC2\x9B", "\"\\u009b\""},                                                // a C1 control, escaped
        {"\xF0\x9F\x9A\x97", "\"\xF0\x9F\x9A\x97\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonString(c.raw), c.json) << c.raw;
}

}  // namespace

// varnokctl report: the fuel of each tank by the pump and by the board, as a table on the
// terminal, a chart (PNG) and the fill-ups for fuel-log apps (CSV).
//
// Threads: the tool's main thread. The chart needs a QGuiApplication (fonts); the rest does not.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QRect>
#include <QString>

#include "service/tanks.h"

class QPainter;

// Tanks are chosen by the date of the fill-up that ended them (the one that paid for their fuel);
// dates are YYYY-MM-DD, both ends included.
struct DateRange {
    std::optional<std::string> from, to;
    bool contains(const std::string& isoTime) const;
};

// One tank's figures. Those that need the board's totals are absent for a cut tank, those that
// need a price for a tank without one. The board's figures are over the board's km; the pump's
// (and the cost per 100 km) over the odometer's km where both fill-ups carry a reading, else over
// the board's too. Where both carry one and the readings do not go on, the pump's figures per
// 100 km are absent (odometerFault says why): the board's km never stand in for the odometer's.
struct TankFigures {
    int number = 0;  // in the whole log, from 1
    std::string from, to;  // dates of the two fill-ups to full
    int partialFillUps = 0;
    double pumpLitres = 0;
    std::optional<double> km, boardLitres, pumpPer100Km, boardPer100Km, ratioPercent;
    std::optional<double> odometerKm;  // when the pump's figures use it
    std::string odometerFault;         // the two readings that do not go on (odometerFault), or empty
    std::optional<double> cost, costPer100Km;
    std::string cut;  // why the tank is cut, empty when it is whole
    // Why an uncut tank has no ratio ("no distance", "no injector time"): a top-off minutes after
    // a fill-up, or a signal that gave nothing. Such a tank stays out of the totals and the mean.
    std::string noRatio;
    std::vector<int> tornLines;  // lines a power cut tore between its fill-ups

    // In the totals and the mean: not cut, with a ratio, and its pump's km known.
    bool counted() const { return cut.empty() && noRatio.empty() && odometerFault.empty(); }
};

struct FuelReport {
    std::vector<TankFigures> tanks;
    // Over the whole tanks only: a cut tank's board figures would not be comparable, and a tank
    // without distance or injector time has no ratio.
    int wholeTanks = 0;
    int cutTanks = 0, tanksWithoutRatio = 0;
    int odometerFaultTanks = 0;  // uncut tanks whose odometer readings do not go on
    int odometerTanks = 0;  // whole tanks whose pump figures use the odometer's km
    std::string from, to;  // the dates of the tanks counted: the first's start, the last's end
    double km = 0, pumpKm = 0, pumpLitres = 0, boardLitres = 0;
    std::optional<double> pumpPer100Km, boardPer100Km, ratioPercent;
    std::optional<double> meanRatioPercent;  // the mean of the whole tanks' ratios
    int pricedTanks = 0;  // whole tanks with a cost; cost and cost per 100 km are over these
    std::optional<double> cost, costPer100Km;
};

FuelReport fuelReport(const std::vector<Tank>& tanks, const DateRange& range);

// The table as the terminal shows it, numbers in the locale's decimal separator.
std::string reportTable(const FuelReport& report);

// The same rows as one JSON object for scripts: {"tanks": [...], "total": {...} or null}, numbers
// with a point, null where the table shows "-".
std::string reportJson(const FuelReport& report);

// The fill-ups in the range, one CSV line each (point decimals) under the header
// date,odometer,litres,price,cost,partial_fuelup. Throws ToolError when the log has no odometer
// reading to carry forward, or when a reading is below an earlier one (odometerBelowText: the words
// the table gives such a tank).
std::string fillUpCsv(const std::vector<TripLogRow>& rows, const DateRange& range);

// The chart: 792 x 576, the dashboard's colours on black. Needs at least two whole tanks
// (throws ToolError otherwise).
inline constexpr int kChartWidth = 792;
inline constexpr int kChartHeight = 576;

struct ChartLayout {
    QRect title;
    QRect plot;  // bars and the ratio line are drawn inside; y grows downwards
    double litresAxisMax = 0;  // L/100 km at the top of the plot; 0 at its bottom
    double ratioAxisMin = 0, ratioAxisMax = 0;  // % at the bottom and the top of the plot
    std::vector<QRect> pumpBars, boardBars;  // per tank of the report; empty for a cut tank
    std::vector<int> slotCentres;  // x of each tank's slot centre, where its ratio point lies

    int yForLitres(double per100Km) const;
    int yForRatio(double percent) const;
};

ChartLayout fuelChartLayout(const FuelReport& report);
QString fuelChartTitle(const FuelReport& report);
void drawChartTitle(QPainter& painter, const QRect& rect, const QString& text);
QImage fuelChart(const FuelReport& report);

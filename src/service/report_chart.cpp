// The report's chart: per tank the pump's and the board's L/100 km side by side on the left axis,
// the board/pump ratio as a line on the right axis with its 100 % line. Drawn with QPainter onto
// a QImage in the dashboard's colours, the size of the car PC's screen.
#include <algorithm>
#include <cmath>

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "service/report.h"
#include "service/service_common.h"
#include "text/number_format.h"

namespace {

// The dashboard's colours.
const QColor kBackground(0, 0, 0);
const QColor kPump(192, 192, 192);   // silver
const QColor kBoard(0, 255, 0);      // lime
const QColor kRatio(255, 69, 0);     // the exit cross's orange-red
const QColor kHundred(255, 255, 255);
const QColor kGrid(64, 64, 64);
const QColor kText(192, 192, 192);
const QColor kCut(96, 96, 96);

// Sizes are in pixels, not points, so the text keeps its proportion to the fixed pixel boxes of
// the layout whatever the screen's resolution.
QFont chartFont(int pixelSize, bool bold = false)
{
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

// The smallest of 1, 2, 5 times a power of ten that is at least `value`.
double niceCeiling(double value)
{
    // Written as a negation so that NaN takes this way out too, as do zero and negatives; the axes
    // then still get a range above zero to divide by.
    if (!(value > 0))
        return 1;
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (const double step : {1.0, 2.0, 5.0, 10.0}) {
        // 9.9 has the power 1 and passes 1, 2 and 5 to give 10; 10.45 has the power 10 and gives
        // 20. The tiny tolerance keeps a value that rounding left a hair above a step from jumping
        // to the next one.
        if (step * power >= value * (1 - 1e-12))
            return step * power;
    }
    return 10 * power;
}

QString number(double value, int digits)
{
    return QString::fromStdString(formatFixed(value, 18, digits));
}

// Decimals enough to tell the ticks of this step apart (2.5 needs one).
int digitsFor(double step)
{
    int digits = 0;
    // 0.2 becomes the whole number 2 after one shift, so one decimal; 4 is whole at once, so none.
    // Three decimals is the limit for a step that never comes out whole.
    while (digits < 3 && std::fabs(step * std::pow(10.0, digits) - std::round(step * std::pow(10.0, digits))) > 1e-9)
        ++digits;
    return digits;
}

}  // namespace

int ChartLayout::yForLitres(double per100Km) const
{
    // Zero lands on plot.y() + plot.height(), the baseline the bars stand on. With an axis to 10
    // and the plot 400 high from y 72, 7.5 lies 300 above the baseline, at 172.
    return plot.y() + plot.height() - static_cast<int>(std::lround(per100Km / litresAxisMax * plot.height()));
}

int ChartLayout::yForRatio(double percent) const
{
    return plot.y() + plot.height() -
           static_cast<int>(std::lround((percent - ratioAxisMin) / (ratioAxisMax - ratioAxisMin) * plot.height()));
}

ChartLayout fuelChartLayout(const FuelReport& report)
{
    ChartLayout layout;
    layout.title = QRect(0, 8, kChartWidth, 32);
    layout.plot = QRect(72, 72, kChartWidth - 72 - 72, kChartHeight - 72 - 104);

    double highest = 0;
    double farthest = 0;  // the ratio's largest distance from 100 %
    for (const TankFigures& t : report.tanks) {
        // An absent figure counts as 0 and so cannot raise the axis. A highest bar of 9.0 gives
        // 9.9 and an axis to 10; one of 9.5 gives 10.45 and an axis to 20.
        highest = std::max({highest, t.pumpPer100Km.value_or(0), t.boardPer100Km.value_or(0)});
        if (t.ratioPercent)
            farthest = std::max(farthest, std::fabs(*t.ratioPercent - 100));
    }
    // Headroom above the tallest bar for the legend of the axis, and the 100 % line in the middle.
    layout.litresAxisMax = niceCeiling(highest * 1.1);
    // The same spread goes above and below 100, which keeps the 100 % line at mid-height. A
    // farthest ratio of 106 gives 7.5, rounded up to 10, so 90 to 110; the floor of 5 stops tiny
    // differences from filling the whole height.
    const double spread = std::max(5.0, niceCeiling(farthest * 1.25));
    layout.ratioAxisMin = 100 - spread;
    layout.ratioAxisMax = 100 + spread;

    const int count = static_cast<int>(report.tanks.size());
    // The report must hold at least one tank, as the count divides the width; fuelChart makes sure
    // of that before it calls.
    const double slot = static_cast<double>(layout.plot.width()) / count;
    // Twelve tanks share 648 pixels in slots of 54 and get bars of 16. The minimum of 2 keeps bars
    // visible when the slots become very narrow.
    const int barWidth = std::max(2, static_cast<int>(slot * 0.3));
    for (int i = 0; i < count; ++i) {
        const TankFigures& t = report.tanks[i];
        // Rounded from the exact slot width for each tank, so rounding errors do not add up
        // towards the right edge.
        const int centre = layout.plot.x() + static_cast<int>(std::lround(slot * (i + 0.5)));
        layout.slotCentres.push_back(centre);
        const int baseline = layout.plot.y() + layout.plot.height();
        auto bar = [&](std::optional<double> value, int left) {
            // A null rectangle is stored rather than nothing, so that the bar vectors keep the
            // same indexes as report.tanks; fuelChart tests for it with isNull().
            if (!t.cut.empty() || !value)
                return QRect();
            const int top = layout.yForLitres(*value);
            return QRect(left, top, barWidth, baseline - top);
        };
        // A pixel's gap either side of the centre, where the ratio point sits.
        layout.pumpBars.push_back(bar(t.pumpPer100Km, centre - 1 - barWidth));
        layout.boardBars.push_back(bar(t.boardPer100Km, centre + 2));
    }
    return layout;
}

QString fuelChartTitle(const FuelReport& report)
{
    // The dates span the tanks drawn, cut ones included, unlike report.from and report.to, which
    // cover only the tanks counted. front() and back() need a report that is not empty.
    const QString from = QString::fromStdString(report.tanks.front().from);
    const QString to = QString::fromStdString(report.tanks.back().to);
    return QStringLiteral("Fuel by tank, board against pump, ") +
           (from == to ? from : from + QStringLiteral(" \u2013 ") + to);
}

void drawChartTitle(QPainter& painter, const QRect& rect, const QString& text)
{
    // The painter's font and pen stay changed after the call, so the caller sets its own before
    // drawing on.
    painter.setFont(chartFont(20, true));
    painter.setPen(kHundred);
    painter.drawText(rect, Qt::AlignCenter, text);
}

QImage fuelChart(const FuelReport& report)
{
    // Checked before anything else because the layout and the title both rely on there being
    // tanks.
    if (report.wholeTanks < 2)
        throw ToolError{"no chart: it needs at least two whole tanks to compare, the report has " +
                        std::to_string(report.wholeTanks) + " (a tank runs from one fill-up to full to the next)"};
    const ChartLayout layout = fuelChartLayout(report);
    const QRect& plot = layout.plot;
    const int baseline = plot.y() + plot.height();

    QImage image(kChartWidth, kChartHeight, QImage::Format_RGB32);
    image.fill(kBackground);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    drawChartTitle(painter, layout.title, fuelChartTitle(report));

    // The left axis: L/100 km, with its grid.
    const double litresStep = layout.litresAxisMax / 5;
    painter.setFont(chartFont(13));
    // Measured from the font just set, which stays the painter's font to the end; the date labels
    // and the legend take their widths from it, so a font change further down would need new
    // metrics.
    const QFontMetrics metrics(painter.font());
    // The grid is painted before the bars, which therefore cover it.
    for (int i = 0; i <= 5; ++i) {
        const double value = litresStep * i;
        const int y = layout.yForLitres(value);
        painter.setPen(kGrid);
        painter.drawLine(plot.x(), y, plot.x() + plot.width() - 1, y);
        painter.setPen(kText);
        painter.drawText(QRect(0, y - 10, plot.x() - 8, 20), Qt::AlignRight | Qt::AlignVCenter,
                         number(value, digitsFor(litresStep)));
    }
    painter.drawText(QRect(8, plot.y() - 34, 200, 20), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("L/100 km"));

    // The right axis: the ratio in %.
    const double ratioStep = (layout.ratioAxisMax - layout.ratioAxisMin) / 4;
    painter.setPen(kRatio);
    for (int i = 0; i <= 4; ++i) {
        const double value = layout.ratioAxisMin + ratioStep * i;
        painter.drawText(QRect(plot.x() + plot.width() + 8, layout.yForRatio(value) - 10, 64, 20),
                         Qt::AlignLeft | Qt::AlignVCenter, number(value, digitsFor(ratioStep)));
    }
    painter.drawText(QRect(kChartWidth - 208, plot.y() - 34, 200, 20), Qt::AlignRight | Qt::AlignVCenter,
                     QStringLiteral("board / pump, %"));

    // The bars, and under each slot the tank's number and closing date (as many as fit).
    const int count = static_cast<int>(report.tanks.size());
    const int labelWidth = metrics.horizontalAdvance(QStringLiteral("00-00")) + 8;
    // The number of slots one label needs, rounded up. If a label takes 43 pixels and the slots
    // are 18 wide, 2.39 becomes 3 and every third tank is labelled.
    const int every = std::max(1, static_cast<int>(std::ceil(static_cast<double>(labelWidth) /
                                                             (static_cast<double>(plot.width()) / count))));
    for (int i = 0; i < count; ++i) {
        const TankFigures& t = report.tanks[i];
        const int centre = layout.slotCentres[i];
        if (!layout.pumpBars[i].isNull())
            painter.fillRect(layout.pumpBars[i], kPump);
        if (!layout.boardBars[i].isNull())
            painter.fillRect(layout.boardBars[i], kBoard);
        if (!t.cut.empty()) {
            painter.setPen(kCut);
            painter.drawText(QRect(centre - 40, baseline - 24, 80, 20), Qt::AlignCenter, QStringLiteral("reset"));
        }
        if (i % every == 0) {
            painter.setPen(kText);
            painter.drawText(QRect(centre - 40, baseline + 4, 80, 18), Qt::AlignHCenter | Qt::AlignTop,
                             QString::number(t.number));
            // Drops the year and its dash: "2024-03-15" becomes "03-15". A text shorter than five
            // characters would make substr throw.
            painter.drawText(QRect(centre - 40, baseline + 20, 80, 18), Qt::AlignHCenter | Qt::AlignTop,
                             QString::fromStdString(t.to.substr(5)));
        }
    }

    // 100 %: where the board and the pump agree.
    painter.setPen(QPen(kHundred, 1));
    // Drawn after the bars so that they do not hide it, and before the ratio line, which crosses
    // over it.
    painter.drawLine(plot.x(), layout.yForRatio(100), plot.x() + plot.width() - 1, layout.yForRatio(100));

    // The ratio line, broken at a cut tank.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(kRatio, 2));
    std::optional<QPoint> previous;
    for (int i = 0; i < count; ++i) {
        const TankFigures& t = report.tanks[i];
        if (!t.ratioPercent) {
            // Forgetting the last point leaves a gap instead of a line across a tank with no
            // ratio. A tank with such neighbours on both sides shows as a dot alone.
            previous.reset();
            continue;
        }
        const QPoint point(layout.slotCentres[i], layout.yForRatio(*t.ratioPercent));
        if (previous)
            painter.drawLine(*previous, point);
        previous = point;
    }
    // The dots get a loop of their own, after the lines, so that no later segment is painted over
    // them.
    painter.setBrush(kRatio);
    for (int i = 0; i < count; ++i) {
        if (report.tanks[i].ratioPercent)
            painter.drawEllipse(QPoint(layout.slotCentres[i], layout.yForRatio(*report.tanks[i].ratioPercent)), 4, 4);
    }
    painter.setRenderHint(QPainter::Antialiasing, false);

    // The legend.
    const int legendY = kChartHeight - 28;
    int x = plot.x();
    // Each call moves x past its own label, so the order of the calls is the order of the legend
    // from left to right.
    auto key = [&](const QColor& colour, bool line, const QString& text) {
        if (line)
            painter.fillRect(x, legendY + 8, 18, 3, colour);
        else
            painter.fillRect(x, legendY + 2, 14, 14, colour);
        painter.setPen(kText);
        const QRect label(x + 24, legendY, metrics.horizontalAdvance(text) + 4, 18);
        painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter, text);
        x = label.right() + 24;
    };
    key(kPump, false, QStringLiteral("pump L/100 km"));
    key(kBoard, false, QStringLiteral("board L/100 km"));
    key(kRatio, true, QStringLiteral("board / pump"));
    key(kHundred, true, QStringLiteral("100 %"));
    // Ends the painting before the image is returned, so no painter is still active on it.
    painter.end();
    return image;
}

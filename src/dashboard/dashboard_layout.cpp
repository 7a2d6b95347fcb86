#include "dashboard/dashboard_layout.h"

#include <cstring>
#include <vector>

#include <QPushButton>

#include "dashboard/controls.h"
#include "dashboard/reset_picture.h"
#include "dashboard/string_grid.h"

namespace {

struct Place {
    const char* name;
    QRect box;
};

// Where the design puts each control. Labels whose design names only a corner get the room the
// design leaves them: the injector and pulse figures reach the window's right edge and down to
// the next row of figures; the pulse caption, whose design names only a width, reaches down to
// the caption below it.
const Place kPlaces[] = {
    // The screens as created; the layout on show makes all three kDesignedScreen.
    {"Panel1", {0, 8, 793, 417}},
    {"Panel2", {0, 0, 801, 481}},
    {"Panel3", {0, 88, 801, 361}},
    {"Image1", {24, 520, 48, 48}},
    {"Image2", {736, 520, 48, 48}},
    {"MediaPlayer1", {416, 528, 253, 33}},
    // Main gauges screen.
    {"Rashod", {216, 56, 185, 73}},
    {"Label5", {312, 12, 89, 29}},
    {"Label4", {216, 184, 185, 72}},
    {"Label16", {313, 136, 72, 29}},
    {"prm", {208, 352, 201, 97}},
    {"Label3", {311, 328, 90, 29}},
    {"Label9", {504, 192, 289, 96}},
    {"Label8", {658, 152, 135, 42}},
    {"Label12", {626, 344, 167, 97}},
    {"Label11", {713, 312, 80, 42}},
    {"Label1", {40, 45, 56, 24}},
    {"Image3", {208, 112, 33, 41}},
    // Not in the original design: the dead-wire notice, shown only while the line is not read.
    {"LineNotice", {16, 200, 185, 60}},
    // Service screen.
    {"Label10", {10, 24, 287, 74}},
    {"Label7", {501, 8, 291, 88}},
    {"Button4", {304, 16, 105, 65}},
    {"Label2", {2, 88, 277, 112}},
    {"Label17", {501, 96, 291, 88}},
    {"Button5", {304, 104, 105, 65}},
    {"Label18", {10, 200, 197, 37}},
    {"Label19", {501, 184, 291, 72}},
    {"Button1", {304, 192, 105, 65}},
    {"Label14", {330, 256, 47, 29}},
    {"Label6", {176, 296, 193, 72}},
    {"Label15", {686, 256, 91, 29}},
    {"Label13", {616, 285, 169, 72}},
    // Trip table screen: as created; the layout on show gives it its screen's size.
    {"StringGrid1", {0, -16, 793, 377}},
};

constexpr int kDesignedWindowFont = 11;
constexpr int kDesignedGridFont = 32;
constexpr int kDesignedGridLine = 2;
constexpr int kDesignedPicture = 48;

// The part of `box` that stays clear of `cover`: the box less the band the cover takes from one
// of its sides, whichever side leaves the most. The design's boxes were drawn for faces of other
// metrics, and a few of them overlap a neighbour's by some pixels.
QRect clearOf(const QRect& box, const QRect& cover)
{
    const QRect common = box & cover;
    if (common.isEmpty())
        return box;
    const QRect candidates[] = {
        QRect(QPoint(box.left(), common.bottom() + 1), box.bottomRight()),
        QRect(box.topLeft(), QPoint(box.right(), common.top() - 1)),
        QRect(QPoint(common.right() + 1, box.top()), box.bottomRight()),
        QRect(box.topLeft(), QPoint(common.left() - 1, box.bottom())),
    };
    QRect best;
    for (const QRect& c : candidates) {
        if (c.isValid() && !c.intersects(cover) && c.width() * c.height() > best.width() * best.height())
            best = c;
    }
    return best;
}

}  // namespace

QRect designedBox(const char* name)
{
    for (const Place& place : kPlaces) {
        if (std::strcmp(place.name, name) == 0)
            return place.box;
    }
    return {};
}

void layOutControls(QWidget& form, const PanelFit& fit, bool screensShown)
{
    QFont windowFont = form.font();
    windowFont.setPixelSize(fit.length(kDesignedWindowFont));
    form.setFont(windowFont);

    std::vector<std::pair<Label*, QRect>> labels;
    for (const Place& place : kPlaces) {
        auto* widget = form.findChild<QWidget*>(QLatin1String(place.name));
        if (!widget)
            continue;
        if (auto* label = qobject_cast<Label*>(widget)) {
            labels.emplace_back(label, place.box);
        } else if (auto* picture = qobject_cast<Picture*>(widget)) {
            const int side = fit.length(kDesignedPicture);
            picture->setPicture(std::strcmp(place.name, "Image1") == 0 ? resetAllPicture(side) : crossPicture(side));
            picture->move(fit.rect(place.box).topLeft());
        } else if (auto* grid = qobject_cast<StringGrid*>(widget)) {
            QFont font = grid->font();
            font.setPixelSize(fit.length(kDesignedGridFont));
            grid->setFont(font);
            grid->setGridLineWidth(fit.length(kDesignedGridLine));
            if (!screensShown)
                grid->setGeometry(fit.rect(place.box));
        } else if (qobject_cast<Panel*>(widget)) {
            if (!screensShown)
                widget->setGeometry(fit.rect(place.box));
        } else {
            if (auto* button = qobject_cast<QPushButton*>(widget))
                button->setFont(windowFont);
            widget->setGeometry(fit.rect(place.box));
        }
    }
    // A label drawn over another (later among their screen's children) covers its neighbour's
    // box with its own black: the one below keeps its text out of that part.
    for (const auto& [label, box] : labels) {
        QRect area = box;
        const QObjectList& stack = label->parentWidget()->children();
        for (const auto& [other, otherBox] : labels) {
            if (other != label && other->parentWidget() == label->parentWidget() &&
                stack.indexOf(other) > stack.indexOf(label))
                area = clearOf(area, otherBox);
        }
        // Some designed boxes reach a pixel past the window's right edge (the screens are 800
        // wide in a 792-pixel window): no text goes where it would be cut.
        area &= QRect(0, -kDesignedScreen.height(), PanelFit::kDesignWidth, 3 * kDesignedScreen.height());
        label->lay(fit.rect(box), fit.rect(area), fit.scale());
    }
}

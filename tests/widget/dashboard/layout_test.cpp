// Every text on every screen fits the box the design gives it, drawn with the real faces: inside
// its box, never cut by its own control, and never drawn over (or under) another text.
#include "form_fixture.h"

#include <cstdlib>

#include <string>

#include <QImage>
#include <QPushButton>

#include "dashboard/controls.h"
#include "dashboard/panel_fit.h"
#include "dashboard/string_grid.h"
#include "text/figure_text.h"

namespace formtest {
namespace {

// The boxes the design gives each label's text, in the design's 792 x 576 pixels, relative to its
// screen. Where the design names only a corner (the injector and pulse figures) the box reaches the
// window's right edge and down to the next row; where it names only a width (the pulse caption),
// down to the caption below it.
struct TextBox {
    const char* name;
    QRect box;
};
const TextBox kBoxes[] = {
    {"Rashod", {216, 56, 185, 73}},   {"Label5", {312, 12, 89, 29}},   {"Label4", {216, 184, 185, 72}},
    {"Label16", {313, 136, 72, 29}},  {"prm", {208, 352, 201, 97}},    {"Label3", {311, 328, 90, 29}},
    {"Label9", {504, 192, 289, 96}},  {"Label8", {658, 152, 135, 42}}, {"Label12", {626, 344, 167, 97}},
    {"Label11", {713, 312, 80, 42}},  {"Label1", {40, 45, 56, 24}},    {"Label10", {10, 24, 287, 74}},
    {"Label7", {501, 8, 291, 88}},    {"Label2", {2, 88, 277, 112}},   {"Label17", {501, 96, 291, 88}},
    {"Label18", {10, 200, 197, 37}},  {"Label19", {501, 184, 291, 72}}, {"Label14", {330, 256, 47, 29}},
    {"Label6", {176, 296, 193, 72}},  {"Label15", {686, 256, 91, 29}}, {"Label13", {616, 285, 169, 72}},
};

// The widest texts the figures take in a long life of the car: six-figure distances, 15 significant
// digits of injector time, the most a pulse counter holds. Captions keep their designed texts.
std::vector<std::pair<const char*, std::string>> widestFigures()
{
    return {
        {"Rashod", fuelText(9876.54f)},
        {"Label4", flowText(12.345f)},
        {"prm", rpmText(8888.0f)},
        {"Label9", distanceText(987654.3e3f)},
        {"Label12", speedText(288)},
        {"Label1", "MANU"},
        {"Label7", injectorTotalText(12345.6789012345)},
        {"Label17", pulseTotalText(2147483647)},
        {"Label19", injectorTimeText(0.123456)},
        {"Label6", costText(9876.54f, 25.0f)},
        {"Label13", averageText(100000.0f, 88.88f)},
    };
}

// The drawn pixels of a label (anything not the black it fills its box with), in its screen's
// coordinates; empty when nothing is drawn.
QRect ink(Label& label)
{
    const QImage image = label.grab().toImage();
    QRect found;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (QColor(image.pixel(x, y)) != Qt::black)
                found |= QRect(x, y, 1, 1);
        }
    }
    return found.isNull() ? found : found.translated(label.pos());
}

// Whether the label's text, laid out as the label lays it out, fits inside the label's own
// contents: a text wider or taller than that is cut where the control ends.
bool fitsItsControl(Label& label, std::string& why)
{
    const QRect area = label.contentsRect();
    const QFontMetrics metrics(label.font());
    if (label.wordWrap()) {
        const QRect need = metrics.boundingRect(QRect(0, 0, area.width(), 100000), Qt::TextWordWrap, label.text());
        const int height = label.heightForWidth(area.width());
        if (need.width() > area.width() || std::max(height, need.height()) > area.height()) {
            why = "wrapped to " + std::to_string(need.width()) + " x " + std::to_string(std::max(height, need.height()));
            return false;
        }
        return true;
    }
    const int width = metrics.horizontalAdvance(label.text());
    if (width > area.width() || metrics.height() > area.height()) {
        why = std::to_string(width) + " x " + std::to_string(metrics.height());
        return false;
    }
    return true;
}

std::string show(const QRect& r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

class LayoutTest : public FormTest {
protected:
    // Checks every label of one screen (`panel`), scaled by `scale` from the design.
    void expectTextsFit(const char* panel, double scale)
    {
        struct Drawn {
            Label* label;
            QRect ink;
        };
        std::vector<Drawn> drawn;
        const auto scaled = [scale](const QRect& r) {
            const int left = qRound(r.left() * scale), top = qRound(r.top() * scale);
            return QRect(QPoint(left, top), QPoint(qRound((r.x() + r.width()) * scale) - 1,
                                                   qRound((r.y() + r.height()) * scale) - 1));
        };
        for (const TextBox& t : kBoxes) {
            auto* label = child<Label>(t.name);
            ASSERT_NE(label, nullptr);
            if (label->parentWidget()->objectName() != panel)
                continue;
            SCOPED_TRACE(std::string(t.name) + " \"" + label->text().toStdString() + "\"");
            std::string why;
            EXPECT_TRUE(fitsItsControl(*label, why))
                << "the text needs " << why << " but its control shows " << show(label->contentsRect());
            const QRect box = scaled(t.box);
            const QRect contents = label->contentsRect().translated(label->pos());
            EXPECT_TRUE(box.contains(contents)) << "drawn in " << show(contents) << ", outside its box " << show(box);
            const QRect drawnInk = ink(*label);
            EXPECT_FALSE(drawnInk.isNull()) << "nothing drawn";
            drawn.push_back({label, drawnInk});
        }
        // A label fills its control black: one stacked above another must not cover its text, and
        // no two texts may share a pixel.
        const QObjectList& stack = child(panel)->children();
        for (const Drawn& below : drawn) {
            for (const Drawn& above : drawn) {
                if (below.label == above.label)
                    continue;
                if (&below < &above) {
                    EXPECT_FALSE(below.ink.intersects(above.ink))
                        << below.label->objectName().toStdString() << "'s text " << show(below.ink) << " and "
                        << above.label->objectName().toStdString() << "'s " << show(above.ink) << " overlap";
                }
                if (stack.indexOf(above.label) > stack.indexOf(below.label)) {
                    EXPECT_FALSE(below.ink.intersects(above.label->geometry()))
                        << below.label->objectName().toStdString() << "'s text " << show(below.ink)
                        << " is covered by " << above.label->objectName().toStdString() << " at "
                        << show(above.label->geometry());
                }
            }
        }
    }

    void showWidestFigures()
    {
        for (const auto& [name, text] : widestFigures())
            child<Label>(name)->setCaption(QString::fromStdString(text));
    }
};

// The panels a car PC has, and the size the dashboard takes on each: the design's aspect, as large
// as the screen allows.
struct Screen {
    QSize screen;
    QSize window;
};
const Screen kScreens[] = {
    {{792, 576}, {792, 576}},
    {{800, 480}, {660, 480}},
    {{1024, 600}, {825, 600}},
    {{1280, 800}, {1100, 800}},
};

TEST_F(LayoutTest, EveryTextFitsItsDesignedBoxOnEveryPanel)
{
    start();
    for (const Screen& s : kScreens) {
        SCOPED_TRACE(std::to_string(s.screen.width()) + "x" + std::to_string(s.screen.height()));
        form->fitToScreen(QRect(QPoint(0, 0), s.screen));
        ASSERT_EQ(form->size(), s.window);
        const double scale = double(s.window.height()) / TForm1::kClientHeight;
        for (const bool widest : {false, true}) {
            SCOPED_TRACE(widest ? "the widest figures" : "the first texts");
            if (widest)
                showWidestFigures();
            for (const char* panel : {"Panel2", "Panel3"}) {
                SCOPED_TRACE(panel);
                expectTextsFit(panel, scale);
            }
        }
    }
}

// Everything scales together: the window centred on its screen, the screens, the grid and its
// lines, the pictures and the buttons at the design's places times one factor, every control
// inside the window, and the faces drawn at the scaled heights.
TEST_F(LayoutTest, TheWholeDashboardScalesWithItsScreen)
{
    start();
    for (const Screen& s : kScreens) {
        SCOPED_TRACE(std::to_string(s.screen.width()) + "x" + std::to_string(s.screen.height()));
        const QRect screen(QPoint(100, 50), s.screen);  // a second screen right of and below another
        form->fitToScreen(screen);
        const double k = double(s.window.height()) / TForm1::kClientHeight;
        const auto at = [k](int designed) { return qRound(designed * k); };
        EXPECT_EQ(form->geometry(), QRect(screen.topLeft() + QPoint((s.screen.width() - s.window.width()) / 2, 0), s.window));
        for (const char* name : {"Panel1", "Panel2", "Panel3"})
            EXPECT_EQ(child(name)->geometry(), QRect(0, 0, at(800), at(500))) << name;
        auto* grid = child<StringGrid>("StringGrid1");
        EXPECT_EQ(grid->geometry(), QRect(0, 0, at(800), at(500)));
        EXPECT_EQ(grid->gridLineWidth(), at(2));
        EXPECT_EQ(grid->defaultColWidth(), at(800) / 5 - at(2));
        EXPECT_EQ(grid->defaultRowHeight(), at(500) / 5 - at(2));
        EXPECT_EQ(grid->font().pixelSize(), at(32));
        for (const auto& [name, left] : {std::pair{"Image1", 24}, {"Image2", 736}}) {
            auto* picture = child<Picture>(name);
            EXPECT_EQ(picture->geometry(), QRect(at(left), at(520), at(48), at(48))) << name;
            // Drawn at its size, not a stretched bitmap: the exit cross's orange-red centre; the
            // reset-all arrow's lime ring at its left, where the cross has its grey square.
            const QImage image = picture->grab().toImage();
            EXPECT_EQ(image.size(), QSize(at(48), at(48)));
            if (std::string(name) == "Image2")
                EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2), QColor(255, 69, 0)) << name;
            else
                EXPECT_EQ(image.pixelColor(at(10), at(24)), QColor(0, 255, 0)) << name;
        }
        for (const auto& [name, top] : {std::pair{"Button4", 16}, {"Button5", 104}, {"Button1", 192}}) {
            auto* button = child<QPushButton>(name);
            EXPECT_EQ(button->geometry(), QRect(at(304), at(top), at(409) - at(304), at(top + 65) - at(top))) << name;
            EXPECT_EQ(button->font().pixelSize(), at(11)) << name;
        }
        // Every control of every screen lies inside the window, and every text: the screens and
        // the grid reach 8 design pixels past its right edge, and a few labels' boxes one, as
        // designed, where nothing is drawn.
        const QRect window = form->rect();
        for (QWidget* w : form->findChildren<QWidget*>()) {
            QWidget* parent = w->parentWidget();
            if (qobject_cast<Panel*>(w) || w == grid || w->objectName().isEmpty() ||
                w->objectName() == "MediaPlayer1" || (parent != form.get() && !qobject_cast<Panel*>(parent)))
                continue;
            const QRect drawn = qobject_cast<Label*>(w) ? w->contentsRect() : w->rect();
            const QRect onWindow(w->mapTo(form.get(), drawn.topLeft()), drawn.size());
            EXPECT_TRUE(window.contains(onWindow)) << w->objectName().toStdString() << " at " << show(onWindow);
        }
        // Captions keep their designed face scaled where it fits; a figure never grows past it.
        EXPECT_EQ(child<Label>("Label5")->font().pixelSize(), at(24));
        EXPECT_LE(child<Label>("Label9")->font().pixelSize(), at(96));
    }
}

// Back on the design's own screen the window is what it always was.
TEST_F(LayoutTest, TheDesignScreenGivesTheDesignedWindowAfterAnyOther)
{
    start();
    form->fitToScreen(QRect(0, 0, 800, 480));
    form->fitToScreen(QRect(0, 0, 792, 576));
    EXPECT_EQ(form->geometry(), QRect(0, 0, 792, 576));
    EXPECT_EQ(child("Label12")->geometry(), QRect(626, 344, 167, 97));
    EXPECT_EQ(child("Image2")->geometry(), QRect(736, 520, 48, 48));
    EXPECT_EQ(child<StringGrid>("StringGrid1")->defaultColWidth(), 158);
}

// The fit on screens of other shapes: a portrait panel, a screen off the desktop's origin, and the
// design size kept on request (also on a smaller screen, where part of the window lies off it).
TEST(PanelFitTest, TheWindowIsTheLargestOfTheDesignsAspectCentredOnItsScreen)
{
    struct Case {
        QRect screen;
        bool designSize;
        QRect window;
        double scale;
    };
    const Case cases[] = {
        {{0, 0, 480, 800}, false, {0, 225, 480, 349}, 480.0 / 792},
        {{1920, 0, 800, 480}, false, {1990, 0, 660, 480}, 480.0 / 576},
        {{0, 0, 1920, 1080}, false, {217, 0, 1485, 1080}, 1080.0 / 576},
        {{0, 0, 800, 480}, true, {4, -48, 792, 576}, 1.0},
        {{0, 0, 1280, 800}, true, {244, 112, 792, 576}, 1.0},
    };
    for (const Case& c : cases) {
        const PanelFit fit = PanelFit::forScreen(c.screen, c.designSize);
        EXPECT_EQ(fit.window(), c.window) << show(c.screen) << (c.designSize ? " design size" : "");
        EXPECT_DOUBLE_EQ(fit.scale(), c.scale);
    }
    // Boxes that touch in the design touch when scaled: edges are scaled, not sizes.
    const PanelFit panel = PanelFit::forScreen({0, 0, 800, 480}, false);
    EXPECT_EQ(panel.rect({304, 16, 105, 65}).bottom() + 1, panel.rect({304, 81, 105, 23}).top());
    EXPECT_EQ(panel.length(1), 1);  // a hairline stays
}

TEST(PanelFitTest, TheDesignSizeIsAskedForThroughTheEnvironment)
{
    for (const auto& [value, wanted] : {std::pair{"1", true}, {"0", false}, {"", false}}) {
        setenv("VARNOK_DESIGN_SIZE", value, 1);
        EXPECT_EQ(designSizeWanted(), wanted) << '"' << value << '"';
    }
    unsetenv("VARNOK_DESIGN_SIZE");
    EXPECT_FALSE(designSizeWanted());
}

}  // namespace
}  // namespace formtest

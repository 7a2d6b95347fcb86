// The dashboard window as the driver meets it: every control at its place with its face and
// colour, the screens cycling by touch and keys, start-up with good and broken settings, the exit
// path, and the figures the refresh writes.
#include "form_fixture.h"

#include "dashboard/save_triggers.h"

#include "settings/save_request.h"

#include "settings/settings_file.h"

#include <sys/stat.h>

#include <QElapsedTimer>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include "dashboard/controls.h"
#include "dashboard/line_indicator.h"
#include "dashboard/string_grid.h"
#include "text/figure_text.h"

namespace formtest {
namespace {

struct LabelDesign {
    const char* name;
    const char* parent;
    int left, top, width, height;  // width/height -1: fitted to the text
    const char* family;
    int pixels;
    bool bold;
    QColor colour;
    Qt::Alignment horizontal;
    const char* text;
};

const QColor kLime(0, 255, 0), kSilver(192, 192, 192), kWhite(255, 255, 255);
const char* const kDigital = "DSEG7 Classic";
const char* const kSans = "Liberation Sans";

const LabelDesign kLabels[] = {
    {"Rashod", "Panel2", 216, 56, 185, 73, kDigital, 64, true, kLime, Qt::AlignRight, "0"},
    {"Label5", "Panel2", 312, 12, -1, -1, kSans, 24, false, kLime, Qt::AlignLeft, "Литров."},
    {"Label4", "Panel2", 216, 184, 185, 72, kDigital, 64, true, kLime, Qt::AlignRight, "0"},
    {"Label16", "Panel2", 313, 136, -1, -1, kSans, 24, false, kLime, Qt::AlignLeft, "Л/Мин"},
    {"prm", "Panel2", 208, 352, 201, 97, kDigital, 96, true, kLime, Qt::AlignRight, "0"},
    {"Label3", "Panel2", 311, 328, -1, -1, kSans, 24, false, kLime, Qt::AlignLeft, "Об/Мин"},
    {"Label9", "Panel2", 504, 192, 289, 96, kDigital, 96, true, kLime, Qt::AlignRight, "0"},
    {"Label8", "Panel2", 658, 152, -1, -1, kSans, 37, false, kSilver, Qt::AlignLeft, "путь км."},
    {"Label12", "Panel2", 626, 344, 167, 97, kDigital, 96, true, kLime, Qt::AlignRight, "0"},
    {"Label11", "Panel2", 713, 312, -1, -1, kSans, 37, false, kSilver, Qt::AlignLeft, "км/ч."},
    {"Label1", "Panel2", 40, 45, -1, -1, kSans, 19, false, kLime, Qt::AlignLeft, nullptr},
    {"Label10", "Panel3", 10, 24, 287, 74, kSans, 32, true, kWhite, Qt::AlignLeft, "open time injector"},
    {"Label7", "Panel3", 501, 8, -1, -1, kDigital, 64, false, kWhite, Qt::AlignLeft, nullptr},
    {"Label2", "Panel3", 2, 88, 277, -1, kSans, 32, true, kWhite, Qt::AlignLeft, "кол-во импульсов датчика скорости"},
    {"Label17", "Panel3", 501, 96, -1, -1, kDigital, 64, false, kWhite, Qt::AlignLeft, nullptr},
    {"Label18", "Panel3", 10, 200, 197, -1, kSans, 32, true, kWhite, Qt::AlignLeft, "injector open"},
    {"Label19", "Panel3", 501, 184, -1, -1, kDigital, 64, false, kWhite, Qt::AlignLeft, "0"},
    {"Label14", "Panel3", 330, 256, -1, -1, kSans, 24, false, kWhite, Qt::AlignLeft, "Руб."},
    {"Label6", "Panel3", 176, 296, 193, 72, kDigital, 64, true, kWhite, Qt::AlignRight, nullptr},
    {"Label15", "Panel3", 686, 256, -1, -1, kSans, 24, false, kWhite, Qt::AlignLeft, "Л/100км"},
    {"Label13", "Panel3", 616, 285, 169, 72, kDigital, 64, true, kWhite, Qt::AlignRight, nullptr},
};

class DesignTest : public FormTest {
protected:
    // `firstTexts`: the labels still hold the texts they were made with (no tick has run).
    void expectTheDesign(bool firstTexts = true);
};

TEST_F(DesignTest, EveryControlHasItsDesignedPlaceFaceAndColour)
{
    start();
    expectTheDesign();
}

// The service and trip table screens are built after the first frame, or sooner when something
// needs them before it; either way they come out as designed, with the headings creation wrote,
// the texts that ticks and notices gave their labels before they existed, and their controls
// appear with their screen.
TEST_F(DesignTest, TheScreensBehindTheMainOneComeOutTheSameWhateverBuildsThem)
{
    struct Case {
        const char* name;
        std::function<void(TForm1&)> beforeCreate, beforeShow;
        bool ticked;
    };
    const Case cases[] = {
        {"the first frame", {}, {}, false},
        {"the trip table asked for before creation", [](TForm1& f) { f.tripTable(); }, {}, false},
        {"a display tick and an injector notice before the first frame", {},
         [](TForm1& f) {
             f.Timer1Timer();
             f.ShowInjectorTime();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        thread = std::make_unique<TMyThread>();
        store.lastInjectorSeconds.store(0.003);
        start(kFullSettings.c_str(), false, [&] {
            if (c.beforeCreate)
                c.beforeCreate(*form);
        });
        if (c.beforeShow)
            c.beforeShow(*form);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        ASSERT_TRUE(QTest::qWaitFor([this] { return form->findChild<QWidget*>("StringGrid1") != nullptr; }));
        expectTheDesign(!c.ticked);
        if (c.ticked) {
            EXPECT_EQ(text("Label7"), "101.75");
            EXPECT_EQ(text("Label17"), "3829");
            EXPECT_EQ(text("Label19"), "0.003000");
        }
        auto* grid = child<StringGrid>("StringGrid1");
        EXPECT_EQ(grid->cell(2, 0), "START");
        EXPECT_EQ(grid->cell(4, 0), "RESET");
        EXPECT_FALSE(child("Label19")->isVisible());
        form->WindowsChange();  // service screen: the first step leaves the main one
        EXPECT_TRUE(child("Label19")->isVisible());
        EXPECT_TRUE(child("Button1")->isVisible());
        EXPECT_FALSE(grid->isVisible());
        form->WindowsChange();  // trip table screen
        EXPECT_TRUE(grid->isVisible());
        EXPECT_FALSE(child("Label19")->isVisible());
    }
}

void DesignTest::expectTheDesign(bool firstTexts)
{
    ASSERT_TRUE(reported.empty());
    EXPECT_EQ(form->size(), QSize(792, 576));
    EXPECT_TRUE(form->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(form->windowTitle(), "Varnok115");

    for (const LabelDesign& d : kLabels) {
        SCOPED_TRACE(d.name);
        auto* label = child<Label>(d.name);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->parentWidget()->objectName(), d.parent);
        EXPECT_EQ(label->pos(), QPoint(d.left, d.top));
        if (d.width >= 0)
            EXPECT_EQ(label->width(), d.width);
        if (d.height >= 0)
            EXPECT_EQ(label->height(), d.height);
        if (d.width < 0)  // auto-sized: the box fits its text
            EXPECT_EQ(label->size(), label->sizeHint());
        if (d.width >= 0 && d.height < 0)  // word-wrapped, auto height
            EXPECT_EQ(label->height(), label->heightForWidth(d.width));
        const QFontInfo face(label->font());
        EXPECT_EQ(face.family(), d.family);
        // The designed height, or a smaller one where the text would overflow its box with the face
        // we draw with (layout_test.cpp checks the fit; the design overrules none of its faces).
        EXPECT_LE(label->font().pixelSize(), d.pixels);
        EXPECT_GT(label->font().pixelSize(), d.pixels / 2);
        EXPECT_EQ(label->font().bold(), d.bold);
        EXPECT_EQ(label->palette().color(QPalette::WindowText), d.colour);
        EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, d.horizontal);
        if (d.text && firstTexts)
            EXPECT_EQ(label->text().toStdString(), d.text);
        EXPECT_EQ(label->accessibleName().isEmpty() ? label->text() : label->accessibleName(), label->text());
    }

    // The screens after the layout on show: all the same size, the main gauges in view.
    for (const char* name : {"Panel1", "Panel2", "Panel3"})
        EXPECT_EQ(child(name)->geometry(), QRect(0, 0, 800, 500)) << name;
    EXPECT_FALSE(visible("Panel1"));
    EXPECT_TRUE(visible("Panel2"));
    EXPECT_FALSE(visible("Panel3"));

    auto* grid = child<StringGrid>("StringGrid1");
    EXPECT_EQ(grid->parentWidget()->objectName(), "Panel1");
    EXPECT_EQ(grid->geometry(), QRect(0, 0, 800, 500));
    EXPECT_EQ(grid->defaultColWidth(), 158);
    EXPECT_EQ(grid->defaultRowHeight(), 98);
    EXPECT_EQ(grid->columnCount(), 5);
    EXPECT_EQ(grid->rowCount(), 5);

    for (const auto& [name, left, access] : {std::tuple{"Image1", 24, "reset all"}, {"Image2", 736, "save and exit"}}) {
        auto* picture = child<QAbstractButton>(name);
        EXPECT_EQ(picture->geometry(), QRect(left, 520, 48, 48)) << name;
        EXPECT_EQ(picture->accessibleName(), access);
        EXPECT_EQ(picture->focusPolicy(), Qt::NoFocus);
    }
    EXPECT_EQ(child("Image3")->geometry(), QRect(208, 112, 33, 41));
    EXPECT_FALSE(child("MediaPlayer1")->isVisible());
    for (const auto& [name, top] : {std::pair{"Button4", 16}, {"Button5", 104}, {"Button1", 192}}) {
        auto* button = child<QPushButton>(name);
        EXPECT_EQ(button->geometry(), QRect(304, top, 105, 65)) << name;
        EXPECT_EQ(button->text(), "RESET");
    }
    for (const auto& [name, interval] : {std::pair{"Timer1", 300}, {"Timer2", 10000}, {"Timer4", 2000}, {"Timer6", 10000}}) {
        auto* timer = form->findChild<QTimer*>(name);
        ASSERT_NE(timer, nullptr) << name;
        EXPECT_EQ(timer->interval(), interval) << name;
        EXPECT_TRUE(timer->isActive()) << name;
    }
}

TEST_F(FormTest, ThePicturesAreTheDesignedCross)
{
    const QImage image = crossPicture().toImage();
    ASSERT_EQ(image.size(), QSize(48, 48));
    const QColor centre = image.pixelColor(24, 24);
    EXPECT_GT(centre.red(), 200);  // orange-red stroke in the middle
    EXPECT_LT(centre.blue(), 60);
    const QColor corner0 = image.pixelColor(1, 1), corner1 = image.pixelColor(7, 1);
    EXPECT_NE(corner0, corner1);  // chequered
    EXPECT_EQ(corner0.red(), corner0.green());  // grey
}

// A screen's caption is drawn in its window's text colour: the designed black on black leaves the
// screen plain black, any other colour shows.
TEST(PanelTest, TheCaptionShowsInAnyColourButThePanelsOwn)
{
    for (const auto& [ink, shows] : {std::pair{QColor(Qt::black), false}, {QColor(Qt::white), true}}) {
        SCOPED_TRACE(ink.name().toStdString());
        QWidget window;
        QPalette colours = window.palette();
        colours.setColor(QPalette::WindowText, ink);
        window.setPalette(colours);
        window.setFont(dashboardFont(kSansFace, 11));
        auto* panel = new Panel(&window, QStringLiteral("Panel2"));
        panel->setGeometry(0, 0, 200, 100);
        const QImage shot = panel->grab().toImage();
        int marked = 0;
        for (int y = 10; y < 90; ++y) {
            for (int x = 10; x < 190; ++x)
                marked += shot.pixelColor(x, y) != QColor(Qt::black);
        }
        EXPECT_EQ(marked > 0, shows) << marked;
    }
}

TEST_F(FormTest, UpAndDownCycleMainServiceTripMainFromStart)
{
    for (const auto key : {Qt::Key_Up, Qt::Key_Down}) {
        SCOPED_TRACE(key == Qt::Key_Up ? "Up" : "Down");
        form.reset();
        thread = std::make_unique<TMyThread>();
        start();
        // The index names the screen in view, so the first key already shows the next one.
        EXPECT_EQ(form->currentScreen(), 2);
        const char* const expected[] = {"Panel3", "Panel1", "Panel2", "Panel3"};
        for (const char* screen : expected) {
            QTest::keyClick(form.get(), key);
            for (const char* name : {"Panel1", "Panel2", "Panel3"})
                EXPECT_EQ(visible(name), std::string(name) == screen) << "after a step to " << screen;
        }
    }
}

TEST_F(FormTest, TheWindowPreviewsKeysMeantForTheFocusedControlWithoutTakingThem)
{
    start();
    QTest::keyClick(form.get(), Qt::Key_Up);  // service screen
    auto* button = child<QPushButton>("Button4");
    touch(button->mapTo(form.get(), QPoint(10, 10)));
    ASSERT_EQ(QApplication::focusWidget(), button);
    QTest::keyClick(button, Qt::Key_Down);
    EXPECT_TRUE(visible("Panel1"));
    EXPECT_EQ(form->currentScreen(), 1);
    QTest::keyClick(form.get(), Qt::Key_Left);  // other keys do nothing here
    EXPECT_EQ(form->currentScreen(), 1);
}

// Keys as the driver presses them: sent to the window, they reach whichever control holds the
// keyboard focus, as the window system delivers them.
class HiddenScreenKeys : public FormTest {
protected:
    void startActive()
    {
        start();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }

    void press(Qt::Key key) { QTest::keyClick(form->windowHandle(), key); }

    void showScreen(const char* panel)
    {
        for (int i = 0; i < 3 && !visible(panel); ++i)
            press(Qt::Key_Up);
        ASSERT_TRUE(visible(panel));
    }

    QPoint cellPoint(int col, int row)
    {
        auto* grid = child<StringGrid>("StringGrid1");
        const QRect cell = grid->visualItemRect(grid->item(row, col));
        return grid->viewport()->mapTo(form.get(), cell.center());
    }

    // What a stray key could change on the service screen (the totals its RESET buttons clear)
    // and on the trip table screen (every trip row).
    std::string totals()
    {
        return std::to_string(store.speedPulseTotal.load()) + " " + std::to_string(store.injectorSecondsTotal.load()) +
               " " + std::to_string(store.distanceMetres.load()) + " " + std::to_string(store.fuelLitres.load());
    }

    std::string trips()
    {
        std::string s;
        auto* grid = child<StringGrid>("StringGrid1");
        for (int row = 1; row <= 4; ++row) {
            const TripRecord& r = form->tripTable().tripRecords()[row];
            s += " | " + std::to_string(r.running) + " " + std::to_string(r.startTime) + " " + grid->cell(0, row);
        }
        return s;
    }

    std::string snapshot() { return totals() + trips(); }

    std::vector<bool> running()
    {
        std::vector<bool> rows;
        for (int row = 1; row <= 4; ++row)
            rows.push_back(form->tripTable().tripRecords()[row].running);
        return rows;
    }

    bool focusOnWindow() const
    {
        return QApplication::focusWidget() == nullptr || QApplication::focusWidget() == form.get();
    }

    // The keyboard focus rests on the window or on a control the driver can see.
    bool focusOnNothingHidden() const { return focusOnWindow() || QApplication::focusWidget()->isVisible(); }

    static constexpr QPoint kStrip{400, 540};
};

TEST_F(HiddenScreenKeys, TheKeyThatHidesTheTouchedGridDoesNotReachItNorDoesAnyLaterKey)
{
    startActive();
    showScreen("Panel1");
    touch(cellPoint(2, 1));  // START on row 1
    ASSERT_EQ(running(), (std::vector<bool>{true, false, false, false}));
    for (int i = 0; i < 3; ++i)  // main, service, trip table
        press(Qt::Key_Down);
    EXPECT_TRUE(visible("Panel1"));
    // The Down that hid the grid changed the screen and nothing else: row 2 did not start.
    EXPECT_EQ(running(), (std::vector<bool>{true, false, false, false}));
    EXPECT_TRUE(focusOnWindow());
}

TEST_F(HiddenScreenKeys, ArrowsOnTheMainScreenLeaveTheHiddenTripsAlone)
{
    startActive();
    showScreen("Panel1");
    touch(cellPoint(2, 1));
    press(Qt::Key_Down);  // main screen; the grid does not move
    ASSERT_TRUE(visible("Panel2"));
    const std::string before = snapshot();
    press(Qt::Key_Right);  // today's fault: STOP, then RESET of the hidden row 2
    press(Qt::Key_Right);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(running(), (std::vector<bool>{true, false, false, false}));
}

TEST_F(HiddenScreenKeys, SpaceOnTheMainScreenDoesNotPressTheHiddenResetButton)
{
    startActive();
    showScreen("Panel3");
    ASSERT_TRUE(hold("Button5"));
    ASSERT_EQ(store.speedPulseTotal.load(), 0);
    store.speedPulseTotal.store(1234);
    touch(kStrip);  // trip table
    touch(kStrip);  // main screen
    ASSERT_TRUE(visible("Panel2"));
    EXPECT_TRUE(focusOnWindow());
    press(Qt::Key_Space);
    EXPECT_EQ(store.speedPulseTotal.load(), 1234);
}

// Every kind of control the driver can touch, left by a key or by a touch on the strip; then
// Left, Right, Space and Enter on every screen change nothing the driver cannot see.
TEST_F(HiddenScreenKeys, NoKeyOnAnyScreenReachesAControlOfAHiddenOne)
{
    struct Touched {
        const char* what;
        const char* screen;
        std::function<QPoint()> at;
    };
    const Touched kinds[] = {
        {"trip grid START cell", "Panel1", [this] { return cellPoint(2, 1); }},
        {"trip grid heading", "Panel1", [this] { return cellPoint(1, 0); }},
        {"RESET button Button4", "Panel3",
         [this] { return child("Button4")->mapTo(form.get(), QPoint(10, 10)); }},
        {"RESET button Button5", "Panel3",
         [this] { return child("Button5")->mapTo(form.get(), QPoint(10, 10)); }},
        {"RESET button Button1", "Panel3",
         [this] { return child("Button1")->mapTo(form.get(), QPoint(10, 10)); }},
        {"caption on the service screen", "Panel3", [] { return QPoint(330, 270); }},
        {"figure on the main screen", "Panel2", [] { return QPoint(700, 240); }},
    };
    for (const Touched& kind : kinds) {
        for (const bool byKey : {true, false}) {
            SCOPED_TRACE(std::string(kind.what) + (byKey ? ", left by Up" : ", left by the strip"));
            form.reset();
            thread = std::make_unique<TMyThread>();
            startActive();
            showScreen("Panel1");
            touch(cellPoint(2, 4));  // a running trip on row 4 that no stray key may touch
            showScreen(kind.screen);
            store.speedPulseTotal.store(4321);
            store.injectorSecondsTotal.store(12.5);
            touch(kind.at());
            if (byKey)
                press(Qt::Key_Up);
            else
                touch(kStrip);
            ASSERT_FALSE(visible(kind.screen));
            EXPECT_TRUE(focusOnNothingHidden()) << QApplication::focusWidget()->objectName().toStdString();
            for (int screen = 0; screen < 3; ++screen) {
                const std::string totalsBefore = totals(), tripsBefore = trips();
                for (const Qt::Key key : {Qt::Key_Left, Qt::Key_Right, Qt::Key_Space, Qt::Key_Enter, Qt::Key_Return}) {
                    press(key);
                    EXPECT_TRUE(focusOnNothingHidden());
                }
                // A control on the screen in view may act on these keys; nothing on a hidden one.
                if (!visible("Panel3")) {
                    EXPECT_EQ(totals(), totalsBefore) << "on screen " << form->currentScreen();
                }
                if (!visible("Panel1")) {
                    EXPECT_EQ(trips(), tripsBefore) << "on screen " << form->currentScreen();
                }
                press(Qt::Key_Up);
            }
        }
    }
}

TEST_F(FormTest, OnlyTouchesOnBackgroundsCycleTheScreens)
{
    start();
    struct Touch {
        const char* what;
        QPoint at;
        bool cycles;
    };
    const Touch touches[] = {
        {"distance figure", QPoint(700, 240), false},
        {"caption", QPoint(670, 170), false},
        {"empty picture", QPoint(220, 130), false},
        {"reset-all picture", QPoint(40, 540), false},
        {"black area of the main screen", QPoint(100, 300), true},
        {"strip below the screens", QPoint(400, 540), true},
    };
    for (const Touch& t : touches) {
        // Back to the main screen so every touch meets the same controls.
        while (!visible("Panel2"))
            form->WindowsChange();
        const int screenBefore = form->currentScreen();
        touch(t.at);
        EXPECT_EQ(form->currentScreen() != screenBefore, t.cycles) << t.what;
    }
}

TEST_F(FormTest, StartLoadsTheTotalsAndOpensTheNamedDevice)
{
    start();
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(opener->asked(), std::vector<std::string>{"/dev/varnok-test-port"});
    EXPECT_EQ(store.speedPulseTotal.load(), 3829);
    EXPECT_EQ(text("Rashod"), "0");
    form->Timer1Timer();
    EXPECT_EQ(text("Rashod"), "2.50");
    EXPECT_EQ(text("Label9"), "1.49");  // 1500 m: the low 0.001 and 0.01 cut it below 1.50
    EXPECT_EQ(text("Label7"), "101.75");
    EXPECT_EQ(text("Label17"), "3829");
    EXPECT_EQ(text("Label13"), "166.66");
}

TEST_F(FormTest, NoSettingsFileShowsTheMessageAndEndsBeforeAnyWindow)
{
    start(nullptr);
    EXPECT_TRUE(ended);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Файл настроек не найден");
    EXPECT_EQ(dialogs.shown[0].caption, "Ошибка");
    EXPECT_TRUE(opener->asked().empty());
    EXPECT_FALSE(form->isVisible());
}

TEST_F(FormTest, ABrokenSettingStopsCreationButTheWindowStillAppears)
{
    start("[const]\nport=/dev/varnok-test-port\nk_dist=0.39\n[data]\n");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(errorReportText(reported[0]), "'' is not a valid floating point value.");
    EXPECT_TRUE(opener->asked().empty());  // the device is not opened
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(visible("Panel2"));
}

TEST_F(FormTest, TheExitPictureSavesTheFourTotalsAndCloses)
{
    start();
    store.fuelLitres.store(3.25f);
    store.distanceMetres.store(4321.5f);
    store.injectorSecondsTotal.store(12.5);
    store.speedPulseTotal.store(11031);
    ASSERT_TRUE(hold(QPoint(760, 544)));
    EXPECT_TRUE(reported.empty());
    EXPECT_FALSE(form->isVisible());
    const std::string saved = readFile(settingsPath());
    for (const char* line : {"rashod=3.25\r\n", "dist=4321.5\r\n", "tim=12.5\r\n", "impuls_speed=11031\r\n",
                             "port=/dev/varnok-test-port\r\n", "t_night=17:00:00\r\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << " in\n" << saved;
}

TEST_F(FormTest, ARefusedSaveKeepsTheWindowOpenWithTheReport)
{
    start();
    ASSERT_EQ(::chmod(settingsPath().c_str(), 0444), 0);
    const std::string before = readFile(settingsPath());
    ASSERT_TRUE(hold(QPoint(760, 544)));
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(errorReportText(reported[0]), "Unable to write to " + settingsPath() + ".");
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(readFile(settingsPath()), before);
}

TEST_F(FormTest, TheExitPictureWithTheFileGoneEndsWithoutSaving)
{
    start();
    ASSERT_EQ(::unlink(settingsPath().c_str()), 0);
    ASSERT_TRUE(hold(QPoint(760, 544)));
    EXPECT_EQ(processEnd.calls, 1);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Файл настроек не найден");
    EXPECT_FALSE(std::filesystem::exists(settingsPath()));
}

// A driver who takes their time over the missing-file box: every timer of the window comes due
// several times while it is up (the wake-up check every 2 s, the day/night re-evaluation every
// 10 s). None may show a box or write the file; one OK ends the program.
TEST_F(FormTest, WhileTheMissingFileBoxIsUpNoTimerShowsABoxOrTouchesTheFile)
{
    const auto slowDriver = [this](const testfakes::ShownMessage&) {
        if (!form)
            return;
        for (int round = 0; round < 8; ++round) {
            for (QTimer* timer : form->findChildren<QTimer*>())
                QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);
        }
    };
    for (const bool atExit : {false, true}) {
        SCOPED_TRACE(atExit ? "at the exit picture" : "at start");
        form.reset();
        thread = std::make_unique<TMyThread>();
        dialogs.shown.clear();
        reported.clear();
        processEnd.calls = 0;
        ended = false;
        dialogs.whileShown = nullptr;
        if (atExit) {
            start();
            ASSERT_EQ(::unlink(settingsPath().c_str()), 0);
            dialogs.shown.clear();
            dialogs.whileShown = slowDriver;
            ASSERT_TRUE(hold(QPoint(760, 544)));
        } else {
            dialogs.whileShown = slowDriver;
            start(nullptr);
            EXPECT_TRUE(ended);
        }
        EXPECT_EQ(processEnd.calls, 1);
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].text, "Файл настроек не найден");
        for (const std::string& report : reported)
            EXPECT_EQ(report.find("valid"), std::string::npos) << report;
        EXPECT_FALSE(std::filesystem::exists(settingsPath()));
        EXPECT_TRUE(launcher.launched.empty());
    }
}

// A termination signal while a start-up box is up (the missing-file box, or the report of a
// setting that does not convert) ends the program at once, writing nothing; once the window is
// up it closes the window as a close from elsewhere does.
TEST_F(FormTest, ATerminationSignalDuringAStartUpBoxEndsTheProgramWritingNothing)
{
    start("[const]\nport=/dev/varnok-test-port\nk_dist=0.39\n[data]\ndist=1500\n", false);
    ASSERT_EQ(reported.size(), 1u);  // the report's box would be up now
    const std::string before = readFile(settingsPath());
    EXPECT_THROW(form->terminationSignal(), ProcessEndRequested);
    EXPECT_EQ(readFile(settingsPath()), before);

    form.reset();
    thread = std::make_unique<TMyThread>();
    processEnd.calls = 0;
    start();
    form->terminationSignal();
    EXPECT_EQ(processEnd.calls, 0);
    EXPECT_FALSE(form->isVisible());
}

// The opt-in saves with no driver at the exit picture. park_save: after that many seconds with
// no edge on either line, totals that changed are saved; term_save: a termination signal saves
// them before the window closes. A file without them saves nothing either way.
TEST_F(FormTest, UnattendedSavesHappenOnlyWhenTheSettingsTurnThemOn)
{
    struct Case {
        const char* name;
        const char* options;
        bool parkSaves, termSaves;
    };
    const Case cases[] = {
        {"neither", "", false, false},
        {"park_save=3", "park_save=3\r\n", true, false},
        {"term_save=1", "term_save=1\r\n", false, true},
        {"both, park_save empty", "park_save=\r\nterm_save=1\r\n", false, true},
        {"park_save=0, term_save=0", "park_save=0\r\nterm_save=0\r\n", false, false},
        {"park_save not a number", "park_save=abc\r\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        thread = std::make_unique<TMyThread>();
        std::string ini = kFullSettings;
        ini.insert(ini.find("[data]"), c.options);
        clock->tick = 1000;
        start(ini.c_str());
        ASSERT_TRUE(reported.empty());
        QTimer* parkTimer = form->findChild<QTimer*>("ParkSaveTimer");
        EXPECT_EQ(parkTimer != nullptr, c.parkSaves);
        const auto look = [&](uint32_t tick) {
            clock->tick = tick;
            if (parkTimer)
                QMetaObject::invokeMethod(parkTimer, "timeout", Qt::DirectConnection);
        };

        // Nothing changed since the load: nothing to save, however long the car stands.
        look(1000);
        look(60'000);
        EXPECT_EQ(readFile(settingsPath()), ini);

        // The car drives (edges) and stops; 3 s after its last edge the totals are saved.
        store.distanceMetres.store(2000.5f);
        store.speedPulseTotal.store(5106);
        store.lineEdges.store(store.lineEdges.load() + 7);
        look(61'000);
        look(63'900);
        EXPECT_EQ(readFile(settingsPath()), ini) << "saved before 3 s without an edge";
        look(64'000);
        const std::string after = readFile(settingsPath());
        EXPECT_EQ(after.find("dist=2000.5\r\n") != std::string::npos, c.parkSaves) << after;
        EXPECT_EQ(after.find("impuls_speed=5106\r\n") != std::string::npos, c.parkSaves) << after;
        // Saved once: later looks find nothing new and leave the file alone (a save replaces it).
        struct stat before {}, later {};
        ASSERT_EQ(::stat(settingsPath().c_str(), &before), 0);
        look(70'000);
        ASSERT_EQ(::stat(settingsPath().c_str(), &later), 0);
        EXPECT_EQ(later.st_ino, before.st_ino);

        store.fuelLitres.store(3.75f);
        form->terminationSignal();
        EXPECT_FALSE(form->isVisible());
        const std::string atEnd = readFile(settingsPath());
        EXPECT_EQ(atEnd.find("rashod=3.75\r\n") != std::string::npos, c.termSaves) << atEnd;
        EXPECT_EQ(atEnd.find("Gamma=1\r\n") != std::string::npos, true) << "no gamma write";
        EXPECT_TRUE(reported.empty());
        EXPECT_TRUE(dialogs.shown.empty());
    }
}

// The service tool's save request while the car rolls: a pulse counted during the save is not in
// the file, so it must not pass for saved either; the park save brings it in once the car stands.
TEST_F(FormTest, APulseDuringARequestedSaveIsSavedByThePark)
{
    std::string ini = kFullSettings;
    ini.insert(ini.find("[data]"), "park_save=3\r\n");
    clock->tick = 1000;
    start(ini.c_str());
    ASSERT_TRUE(reported.empty());
    QTimer* parkTimer = form->findChild<QTimer*>("ParkSaveTimer");
    ASSERT_NE(parkTimer, nullptr);
    const auto look = [&](uint32_t tick) {
        clock->tick = tick;
        QMetaObject::invokeMethod(parkTimer, "timeout", Qt::DirectConnection);
    };
    look(1000);
    store.speedPulseTotal.store(4000);
    // One more pulse while the file is being synced: after the totals were taken for it.
    const settingsfile::SystemCalls real = settingsfile::systemCalls();
    bool pulsed = false;
    settingsfile::systemCalls().fsync = [&](int fd) {
        if (!pulsed) {
            pulsed = true;
            store.speedPulseTotal.increment();
        }
        return real.fsync(fd);
    };
    const std::string answer = form->saveTriggers().saveOnRequest();
    settingsfile::systemCalls() = real;
    ASSERT_EQ(answer, kSavedAnswer);
    EXPECT_NE(readFile(settingsPath()).find("impuls_speed=4000\r\n"), std::string::npos);
    look(2000);
    look(5000);
    EXPECT_NE(readFile(settingsPath()).find("impuls_speed=4001\r\n"), std::string::npos)
        << "the pulse of the save's moment was taken for saved";
}

// A save with no driver that fails (the file gone, a folder in its place) is said on stderr only:
// no box, no report, the dashboard goes on.
TEST_F(FormTest, AFailingUnattendedSaveShowsNoBox)
{
    std::string ini = kFullSettings;
    ini.insert(ini.find("[data]"), "park_save=3\r\nterm_save=1\r\n");
    clock->tick = 0;
    start(ini.c_str());
    QTimer* parkTimer = form->findChild<QTimer*>("ParkSaveTimer");
    ASSERT_NE(parkTimer, nullptr);
    ASSERT_EQ(::unlink(settingsPath().c_str()), 0);
    ASSERT_EQ(::mkdir(settingsPath().c_str(), 0755), 0);
    store.distanceMetres.store(2000.5f);
    for (const uint32_t tick : {0u, 3000u, 6000u, 9000u}) {
        clock->tick = tick;
        QMetaObject::invokeMethod(parkTimer, "timeout", Qt::DirectConnection);
    }
    EXPECT_TRUE(form->isVisible());
    form->terminationSignal();
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(reported.empty());
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(processEnd.calls, 0);
}

TEST_F(FormTest, ACloseFromElsewhereWritesNothing)
{
    start();
    store.speedPulseTotal.store(99999);
    const std::string before = readFile(settingsPath());
    form->close();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(readFile(settingsPath()), before);
}

TEST_F(FormTest, ResetAllZeroesTheTotalsAndShowsThemAtOnce)
{
    start();
    store.engineRpm.store(2400.0f);
    store.lastInjectorSeconds.store(0.004);
    // The hold lasts a second of real time: no display tick may run in it (an idle tick zeroes
    // the engine speed, and each rewrites the figures the reset writes at once).
    form->findChild<QTimer*>("Timer1")->stop();
    ASSERT_TRUE(hold(QPoint(40, 540)));
    EXPECT_EQ(store.fuelLitres.load(), 0.0f);
    EXPECT_EQ(store.distanceMetres.load(), 0.0f);
    EXPECT_EQ(store.injectorSecondsTotal.load(), 0.0);
    EXPECT_EQ(store.speedPulseTotal.load(), 0);
    EXPECT_EQ(store.engineRpm.load(), 2400.0f);       // not a total
    EXPECT_EQ(store.lastInjectorSeconds.load(), 0.004);
    EXPECT_EQ(text("Label9"), "0");
    EXPECT_EQ(text("Rashod"), "0");
    EXPECT_EQ(text("Label7"), "0");
    form->Timer1Timer();
    EXPECT_EQ(text("Label9"), "0.00");
    EXPECT_EQ(text("Label13"), "---");
}

TEST_F(FormTest, TheResetButtonsClearTheirTotals)
{
    start();
    form->WindowsChange();  // service screen
    store.injectorSecondsTotal.store(7.0);
    ASSERT_TRUE(hold("Button4"));
    EXPECT_EQ(store.injectorSecondsTotal.load(), 0.0);
    for (const char* name : {"Button5", "Button1"}) {
        store.speedPulseTotal.store(500);
        store.lastInjectorSeconds.store(0.002);
        ASSERT_TRUE(hold(name));
        EXPECT_EQ(store.speedPulseTotal.load(), 0) << name;
        EXPECT_EQ(store.lastInjectorSeconds.load(), 0.002) << name;
    }
}

TEST_F(FormTest, AnInjectorClosingOnTheMonitorThreadShowsItsOpenTime)
{
    auto script = std::make_shared<LineScript>();
    opener->add("/dev/varnok-test-port", script);
    start();
    // Each status is applied in full (the monitor is back in its wait) before the clock moves on.
    const auto apply = [&](uint32_t status) {
        std::unique_lock lock(script->mutex);
        const int waitsBefore = script->waits;
        script->steps.push_back({status, std::nullopt});
        script->changed.notify_all();
        return script->changed.wait_for(lock, std::chrono::seconds(5), [&] { return script->waits > waitsBefore; });
    };
    clock->count = 1'000'000'000;
    ASSERT_TRUE(apply(0x00));  // the first read: the lines as they are
    ASSERT_TRUE(apply(0x20));  // the injector opens
    // Until the first closing the label shows the text `varnokctl watch` shows then.
    QCoreApplication::processEvents();
    EXPECT_EQ(text("Label19"), noInjectorTimeText());
    clock->count = 1'003'000'000;
    ASSERT_TRUE(apply(0x00));  // and closes 3 ms later
    EXPECT_TRUE(QTest::qWaitFor([&] { return text("Label19") == "0.003000"; }, 5000)) << text("Label19");
}

TEST_F(FormTest, StartByDayShowsAutomaticModeAndSwitchesNothing)
{
    start();
    EXPECT_EQ(text("Label1"), "AUTO");
    EXPECT_TRUE(launcher.launched.empty());
    EXPECT_EQ(form->dayNight().dayGammaActive(), 1);
}

TEST_F(FormTest, StartAtNightSwitchesToNightGamma)
{
    startDate = 46371.0 + 20.0 / 24;  // 20:00
    start();
    EXPECT_EQ(text("Label1"), "AUTO");
    EXPECT_EQ(launcher.launched, std::vector<std::string>{dir.file("NIGHTTONE.exe")});
    EXPECT_NE(readFile(settingsPath()).find("Gamma=0"), std::string::npos);
}

TEST_F(FormTest, F1AlternatesManualAndAutomaticModeFromAnyControl)
{
    start();
    QTest::keyClick(form.get(), Qt::Key_F1);
    EXPECT_EQ(text("Label1"), "MANU");
    EXPECT_FALSE(form->findChild<QTimer*>("Timer6")->isActive());
    EXPECT_EQ(launcher.launched, std::vector<std::string>{dir.file("NIGHTTONE.exe")});  // manual flips at once
    form->WindowsChange();  // service screen
    auto* button = child<QPushButton>("Button5");
    touch(button->mapTo(form.get(), QPoint(5, 5)));
    QTest::keyClick(button, Qt::Key_F1);
    EXPECT_EQ(text("Label1"), "AUTO");
    EXPECT_TRUE(form->findChild<QTimer*>("Timer6")->isActive());
    // Back in automatic mode at noon with night gamma on: day gamma again.
    EXPECT_EQ(launcher.launched.back(), dir.file("DAYTONE.exe"));
}

TEST_F(FormTest, LeavingWithNightGammaRestoresDayGammaAfterTheTotals)
{
    startDate = 46371.0 + 22.0 / 24;
    start();
    ASSERT_EQ(form->dayNight().dayGammaActive(), 0);
    ASSERT_TRUE(hold(QPoint(760, 544)));
    EXPECT_EQ(launcher.launched.back(), dir.file("DAYTONE.exe"));
    const std::string saved = readFile(settingsPath());
    EXPECT_NE(saved.find("Gamma=1"), std::string::npos) << saved;
    EXPECT_FALSE(form->isVisible());
}

TEST_F(FormTest, CreationWritesTheTripHeadingsAndEndsWithTheWelcomeCue)
{
    start();
    auto* grid = child<StringGrid>("StringGrid1");
    EXPECT_EQ(grid->cell(2, 0), "START");
    EXPECT_EQ(grid->cell(3, 0), "STOP");
    EXPECT_EQ(grid->cell(4, 0), "RESET");
    EXPECT_EQ(grid->cell(0, 0), "");
    EXPECT_EQ(sound.calls, (std::vector<std::string>{"open " + dir.file("Welcome.wav"), "play"}));
}

TEST_F(FormTest, ABrokenSettingSkipsTheHeadingsAndTheCue)
{
    start("[const]\nport=x\n[data]\n");
    EXPECT_EQ(child<StringGrid>("StringGrid1")->cell(2, 0), "");
    EXPECT_TRUE(sound.calls.empty());
    EXPECT_EQ(text("Label1"), "Label1");
}

TEST_F(FormTest, ResetAllPlaysItsCueFirst)
{
    start();
    sound.calls.clear();
    store.fuelLitres.store(5.0f);
    ASSERT_TRUE(hold(QPoint(40, 540)));
    EXPECT_EQ(sound.calls, (std::vector<std::string>{"open " + dir.file("scroll.wav"), "play"}));
}

TEST_F(FormTest, ATouchOnStartRunsATripThatTheNextTickShows)
{
    start();
    form->WindowsChange();
    form->WindowsChange();  // trip table screen
    ASSERT_TRUE(visible("Panel1"));
    sound.calls.clear();
    clock->date = 46371.0 + (14 * 3600 + 5 * 60 + 9) / 86400.0;  // 14:05:09
    auto* grid = child<StringGrid>("StringGrid1");
    const QRect start = grid->visualRect(grid->model()->index(2, 2));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, start.center());
    EXPECT_EQ(sound.calls, (std::vector<std::string>{"open " + dir.file("Key 1.wav"), "play"}));
    EXPECT_EQ(grid->cell(0, 2), "14:05:09");
    form->Timer1Timer();
    EXPECT_EQ(grid->cell(1, 2), "0:00:00");
    EXPECT_EQ(grid->cell(2, 2), "0.00");
    EXPECT_EQ(grid->cell(3, 2), "0.00");
    EXPECT_TRUE(visible("Panel1"));  // a touch on the grid does not cycle
}

TEST_F(FormTest, AnErrorInAHandlerIsReportedAndTheWindowRunsOn)
{
    start();
    form->guarded([] { throw EConvertError("'x' is not a valid time"); })();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "'x' is not a valid time");
    EXPECT_TRUE(form->isVisible());
}

// What each held control does once held, and how to tell it did.
struct HeldControl {
    const char* name;
    const char* screen;  // where it is touched
    std::function<void(MeasurementStore&)> arm;
    std::function<bool(const MeasurementStore&, const TForm1&)> acted;
};

std::vector<HeldControl> heldControls()
{
    return {
        {"Image1", "Panel2", [](MeasurementStore& s) { s.distanceMetres.store(4321.5f); },
         [](const MeasurementStore& s, const TForm1&) { return s.distanceMetres.load() == 0.0f; }},
        {"Button4", "Panel3", [](MeasurementStore& s) { s.injectorSecondsTotal.store(7.5); },
         [](const MeasurementStore& s, const TForm1&) { return s.injectorSecondsTotal.load() == 0.0; }},
        {"Button5", "Panel3", [](MeasurementStore& s) { s.speedPulseTotal.store(500); },
         [](const MeasurementStore& s, const TForm1&) { return s.speedPulseTotal.load() == 0; }},
        {"Button1", "Panel3", [](MeasurementStore& s) { s.speedPulseTotal.store(500); },
         [](const MeasurementStore& s, const TForm1&) { return s.speedPulseTotal.load() == 0; }},
        {"Image2", "Panel2", [](MeasurementStore&) {},
         [](const MeasurementStore&, const TForm1& f) { return !f.isVisible(); }},
    };
}

// A stray touch wipes nothing and ends nothing: reset-all, the service screen's RESET buttons and
// the exit act once held for the hold time, while a fill over them shows the count. A press let go
// early, or slid off the control, is forgotten.
TEST_F(FormTest, ResetsAndTheExitActOnlyOnAHold)
{
    for (const HeldControl& c : heldControls()) {
        SCOPED_TRACE(c.name);
        form.reset();
        thread = std::make_unique<TMyThread>();
        start();
        while (!visible(c.screen))
            form->WindowsChange();
        c.arm(store);
        auto* control = child(c.name);
        const QPoint at(10, 10);

        QTest::mouseClick(control, Qt::LeftButton, {}, at);
        QTest::mouseDClick(control, Qt::LeftButton, {}, at);
        EXPECT_FALSE(c.acted(store, *form)) << "a click acted";

        auto* action = control->findChild<HoldAction*>();
        ASSERT_NE(action, nullptr);
        auto* fill = control->findChild<QWidget*>(QString::fromLatin1(c.name) + "Hold");
        ASSERT_NE(fill, nullptr);
        QTest::mousePress(control, Qt::LeftButton, {}, at);
        ASSERT_TRUE(QTest::qWaitFor([&] { return action->progress() > 0.3; }, 5000));
        EXPECT_TRUE(fill->isVisible());
        QTest::mouseRelease(control, Qt::LeftButton, {}, at);
        EXPECT_FALSE(fill->isVisible());
        EXPECT_FALSE(action->holding());

        QTest::mousePress(control, Qt::LeftButton, {}, at);
        ASSERT_TRUE(QTest::qWaitFor([&] { return action->progress() > 0.3; }, 5000));
        QTest::mouseMove(control, QPoint(-20, -20));  // off the control, still pressed
        EXPECT_FALSE(action->holding());
        QTest::qWait(1200);  // longer than the hold: a forgotten press must stay forgotten
        QTest::mouseRelease(control, Qt::LeftButton, {}, QPoint(-20, -20));
        EXPECT_FALSE(c.acted(store, *form)) << "a press let go early acted";

        EXPECT_TRUE(hold(c.name));
        EXPECT_TRUE(c.acted(store, *form)) << "a hold did not act";
        EXPECT_TRUE(reported.empty());
    }
}

// Space on a RESET button that holds the keyboard focus is a press like a touch: tapped it does
// nothing, held it clears the total.
TEST_F(FormTest, SpaceOnAFocusedResetButtonActsOnlyWhenHeld)
{
    start();
    form->WindowsChange();  // service screen
    auto* button = child<QPushButton>("Button4");
    button->setFocus();
    store.injectorSecondsTotal.store(7.5);
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(store.injectorSecondsTotal.load(), 7.5);
    QSignalSpy held(button->findChild<HoldAction*>(), &HoldAction::held);
    QTest::keyPress(button, Qt::Key_Space);
    EXPECT_TRUE(held.wait(5000));
    QTest::keyRelease(button, Qt::Key_Space);
    EXPECT_EQ(store.injectorSecondsTotal.load(), 0.0);
}

// hold_ms=0 gives back the single touch of the original design; any other length is the hold.
TEST_F(FormTest, TheSettingsChooseTheSingleTouchOrTheHoldsLength)
{
    for (const auto& [options, holdMs] : {std::pair{"hold_ms=0\r\n", 0}, {"hold_ms=300\r\n", 300}}) {
        SCOPED_TRACE(options);
        form.reset();
        thread = std::make_unique<TMyThread>();
        std::string ini = kFullSettings;
        ini.insert(ini.find("[data]"), options);
        start(ini.c_str());
        store.distanceMetres.store(4321.5f);
        QElapsedTimer held;
        held.start();
        if (holdMs == 0) {
            touch(QPoint(40, 540));
        } else {
            ASSERT_TRUE(hold(QPoint(40, 540)));
            EXPECT_GE(held.elapsed(), holdMs);
        }
        EXPECT_EQ(store.distanceMetres.load(), 0.0f);
    }
}

// The reset-all picture at the left and the exit cross at the right cannot be taken for each other.
TEST_F(FormTest, TheResetAllAndExitPicturesTellApartAtAGlance)
{
    start();
    const QImage reset = child("Image1")->grab().toImage();
    const QImage exit = child("Image2")->grab().toImage();
    ASSERT_EQ(reset.size(), QSize(48, 48));
    ASSERT_EQ(exit.size(), QSize(48, 48));
    const auto isLime = [](QColor c) { return c.green() > 200 && c.red() < 80; };
    const auto isOrangeRed = [](QColor c) { return c.red() > 200 && c.green() < 120 && c.blue() < 60; };
    int differ = 0, resetLime = 0, resetRed = 0, exitRed = 0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 48; ++x) {
            const QColor r = reset.pixelColor(x, y), e = exit.pixelColor(x, y);
            differ += r != e;
            resetLime += isLime(r);
            resetRed += isOrangeRed(r);
            exitRed += isOrangeRed(e);
        }
    }
    EXPECT_GT(differ, 48 * 48 / 5);
    EXPECT_GT(resetLime, 150);  // a lime arrow ...
    EXPECT_EQ(resetRed, 0);     // ... with no orange-red in it
    EXPECT_GT(exitRed, 150);
    // The centre of the exit picture is its cross; the reset arrow leaves the centre bare.
    EXPECT_TRUE(isOrangeRed(exit.pixelColor(24, 24)));
    EXPECT_FALSE(isLime(reset.pixelColor(24, 24)));
}

// The cost figure is the fuel at the file's price, 25.0 per litre when it names none.
TEST_F(FormTest, TheCostIsReckonedAtThePriceTheSettingsName)
{
    for (const auto& [options, cost] : {std::pair{"", "62.5"}, {"price=1.5\r\n", "3.75"}, {"price=61.9\r\n", "154.75"}}) {
        SCOPED_TRACE(options);
        form.reset();
        thread = std::make_unique<TMyThread>();
        std::string ini = kFullSettings;  // rashod=2.5
        ini.insert(ini.find("[data]"), options);
        start(ini.c_str());
        form->Timer1Timer();
        EXPECT_EQ(text("Label6"), cost);
    }
}

// A dead wire does not pass for a parked car: while the line device is not read the main screen
// says so, the reason goes to stderr once, and the notice goes when the device is read again.
TEST_F(FormTest, TheMainScreenSaysWhileTheLineIsNotRead)
{
    const auto look = [this] {
        QMetaObject::invokeMethod(form->findChild<QTimer*>("LineTimer"), "timeout", Qt::DirectConnection);
    };
    testing::internal::CaptureStderr();
    start();  // the port named in the file is not there
    look();
    look();
    auto* notice = child<QLabel>("LineNotice");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text().toStdString(), LineIndicator::kText);
    EXPECT_EQ(notice->parentWidget(), child("Panel2"));
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string line = "\"/dev/varnok-test-port\" is not open";
    ASSERT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << "said more than once:\n" << said;
    // The notice fits its box with the face it is drawn in.
    const QRect needed = notice->fontMetrics().boundingRect(notice->rect(), Qt::TextWordWrap, notice->text());
    EXPECT_LE(needed.width(), notice->width());
    EXPECT_LE(needed.height(), notice->height());

    // The adapter is plugged in: the next look opens it and the notice goes.
    auto script = std::make_shared<LineScript>();
    opener->add("/dev/varnok-test-port", script);
    look();
    EXPECT_FALSE(notice->isVisible());
    ASSERT_TRUE(applyLines(*script, ModemLine::Cts));
    look();
    EXPECT_FALSE(notice->isVisible());

    // Its lines stop answering: the notice comes back, and goes once they answer again.
    script->setGone(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { look(); return notice->isVisible(); }, 5000));
    script->setGone(false);
    script->push(ModemLine::Cts);
    ASSERT_TRUE(QTest::qWaitFor([&] { look(); return !notice->isVisible(); }, 5000));
}

// A file that stopped the creation before the device was opened leaves nothing read either.
TEST_F(FormTest, ABrokenSettingShowsTheLineAsNotRead)
{
    start("[const]\nport=/dev/varnok-test-port\nk_dist=0.39\n[data]\n");
    QMetaObject::invokeMethod(form->findChild<QTimer*>("LineTimer"), "timeout", Qt::DirectConnection);
    EXPECT_TRUE(visible("LineNotice"));
    EXPECT_TRUE(opener->asked().empty());  // nothing to try again: the creation never named a port
}

}  // namespace
}  // namespace formtest

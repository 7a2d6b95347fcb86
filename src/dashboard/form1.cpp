#include "dashboard/form1.h"

#include <atomic>
#include <utility>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QThread>

#include "acquisition/measurement_store.h"
#include "acquisition/monitor_thread.h"
#include "dashboard/controls.h"
#include "dashboard/dashboard_layout.h"
#include "dashboard/hold_action.h"
#include "dashboard/injector_notice_relay.h"
#include "dashboard/line_indicator.h"
#include "dashboard/reset_picture.h"
#include "dashboard/string_grid.h"
#include "platform/first_paint.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "settings/trip_log.h"
#include "text/number_format.h"

TForm1* Form1 = nullptr;

namespace {

const QColor kLime(0, 255, 0);
const QColor kSilver(192, 192, 192);
const QColor kWhite(255, 255, 255);

constexpr int kScreenWidth = 800;

// The key codes the handlers were designed with (the PC's virtual-key numbers).
int windowsKeyCode(int qtKey)
{
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return 112 + (qtKey - Qt::Key_F1);
    switch (qtKey) {
    case Qt::Key_Left:
        return 37;
    case Qt::Key_Up:
        return 38;
    case Qt::Key_Right:
        return 39;
    case Qt::Key_Down:
        return 40;
    default:
        return 0;
    }
}
constexpr int kScreenHeight = 500;

using Box = Label::Box;

QFont digital(int px, bool bold)
{
    return dashboardFont(kDigitalFace, px, bold);
}

QFont sans(int px, bool bold = false)
{
    return dashboardFont(kSansFace, px, bold);
}

}  // namespace

TForm1::TForm1(FormServices services, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint),
      services_(std::move(services)),
      relay_(std::make_shared<InjectorNoticeRelay>())
{
    Form1 = this;
    // The monitor's notice after each injector closing shows the latest open time; notices that
    // come faster than a person could read merge (see InjectorNoticeRelay).
    relay_->setShow(guarded([this] { ShowInjectorTime(); }));
    monitor_ = std::make_unique<SerialLineMonitor>(services_.store, services_.clock, services_.opener,
                                                   services_.monitorThread);
    monitor_->setInjectorNotice([relay = relay_] { relay->post(); });
    soundCues_ = std::make_unique<SoundCues>(services_.sound, services_.driveRoot);
    dayNight_ = std::make_unique<DayNight>(static_cast<DayNightView&>(*this), *services_.clock, services_.launcher,
                                           services_.settingsPath, services_.driveRoot + "/NIGHTTONE.exe",
                                           services_.driveRoot + "/DAYTONE.exe");
    saveTriggers_ = std::make_unique<SaveTriggers>(
        *this, services_.store, *services_.clock, services_.settingsPath, services_.processEnd,
        SaveTriggers::Window{.shown = [this] { return shown_; },
                             .boxUp = [this] { return missingFileBoxes_ > 0; },
                             .close = [this] { close(); },
                             .guarded = [this](std::function<void()> handler) { return guarded(std::move(handler)); }});

    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Varnok115"));
    setFont(dashboardFont(kSansFace, 11));
    buildControls();
    followScreen();
    armHold("Image1");
    armHold("Image2");
    // Installed before anything outside the window watches its first paint, so it comes last of
    // them: the first-frame stamp, the sound engine, the held tools and READY go first.
    afterFirstPaint(*this, guarded([this] { buildHiddenScreens(); }));
    // Key preview: the window sees every key press meant for one of its controls first.
    qApp->installEventFilter(this);
}

TForm1::~TForm1()
{
    relay_->setShow({});
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::buildControls()
{
    // Every control's place is the layout pass's (dashboard_layout.cpp), at the fit's scale.
    panel1_ = new Panel(this, QStringLiteral("Panel1"));
    panel2_ = new Panel(this, QStringLiteral("Panel2"));
    panel3_ = new Panel(this, QStringLiteral("Panel3"));
    panel1_->onClick = guarded([this] { WindowsChange(); });  // Panel1Click
    panel2_->onClick = guarded([this] { WindowsChange(); });  // Panel2Click
    panel3_->onClick = guarded([this] { WindowsChange(); });  // Panel3Click

    const QPixmap cross = crossPicture();
    auto* image1 = new Picture(this, QStringLiteral("Image1"), resetAllPicture(), QStringLiteral("reset all"));
    connect(image1, &QAbstractButton::clicked, this, guarded([this] { Image1Click(); }));
    auto* image2 = new Picture(this, QStringLiteral("Image2"), cross, QStringLiteral("save and exit"));
    connect(image2, &QAbstractButton::clicked, this, guarded([this] { Image2Click(); }));

    // The sound cues play through the audio server's own client library; this stand-in keeps the
    // designed control's place.
    auto* player = new QWidget(this);
    player->setObjectName(QStringLiteral("MediaPlayer1"));
    player->hide();

    // Main gauges screen.
    QWidget* p2 = panel2_;
    rashod_ = new Label(p2, "Rashod", "0", digital(64, true), kLime, Box::RightFixed);
    new Label(p2, "Label5", "Литров.", sans(24), kLime, Box::Auto);
    auto* label4 = new Label(p2, "Label4", "0", digital(64, true), kLime, Box::RightFixed);
    new Label(p2, "Label16", "Л/Мин", sans(24), kLime, Box::Auto);
    auto* prm = new Label(p2, "prm", "0", digital(96, true), kLime, Box::RightFixed, true);
    new Label(p2, "Label3", "Об/Мин", sans(24), kLime, Box::Auto);
    label9_ = new Label(p2, "Label9", "0", digital(96, true), kLime, Box::RightFixed);
    new Label(p2, "Label8", "путь км.", sans(37), kSilver, Box::Auto);
    auto* label12 = new Label(p2, "Label12", "0", digital(96, true), kLime, Box::RightFixed);
    new Label(p2, "Label11", "км/ч.", sans(37), kSilver, Box::Auto);
    label1_ = new Label(p2, "Label1", "Label1", sans(19), kLime, Box::Auto, true);
    new EmptyPicture(p2, QStringLiteral("Image3"));
    // Not in the original design: shown only while the line device is not read (line_indicator.h).
    auto* lineNotice = new Label(p2, "LineNotice", LineIndicator::kText, sans(24, true), QColor(255, 69, 0), Box::Fixed);
    lineNotice->setWordWrap(true);
    lineNotice->hide();
    lineIndicator_ = std::make_unique<LineIndicator>(*monitor_, *lineNotice);

    fieldLabels_ = {nullptr, label9_, label12, nullptr, rashod_, nullptr, label4, prm, nullptr};

    makeTimer("Timer1", 300, &TForm1::Timer1Timer);
    makeTimer("Timer2", 10'000, &TForm1::Timer2Timer);
    makeTimer("Timer4", 2'000, &TForm1::Timer4Timer);
    timer6_ = makeTimer("Timer6", 10'000, &TForm1::Timer6Timer);
    makeTimer("LineTimer", 1'000, &TForm1::lineTick);
}

void TForm1::buildHiddenScreens()
{
    if (hiddenScreensBuilt_)
        return;
    hiddenScreensBuilt_ = true;
    buildServiceScreen();
    for (const char* reset : {"Button4", "Button5", "Button1"})
        armHold(reset);
    buildTripScreen();
    layOutControls(*this, fit_, shown_);
    if (shown_)
        layOutGrid();
}

void TForm1::armHold(const char* name)
{
    // The settings are read after the controls are built: the hold asks for its length at each press.
    auto* button = findChild<QAbstractButton*>(QString::fromLatin1(name));
    new HoldAction(*button, [this] { return options_.holdMs; });
}

void TForm1::lineTick()
{
    lineIndicator_->look();
}

void TForm1::buildServiceScreen()
{
    QWidget* p3 = panel3_;
    (new Label(p3, "Label10", "open time injector", sans(32, true), kWhite, Box::Fixed))->setWordWrap(true);
    label7_ = new Label(p3, "Label7", "0", digital(64, false), kWhite, Box::Auto);
    const auto button = [this, p3](const char* name, void (TForm1::*handler)()) {
        auto* b = new QPushButton(QStringLiteral("RESET"), p3);
        b->setObjectName(QString::fromLatin1(name));
        b->setFont(font());
        connect(b, &QPushButton::clicked, this, guarded([this, handler] { (this->*handler)(); }));
        return b;
    };
    button("Button4", &TForm1::Button4Click);
    new Label(p3, "Label2", "кол-во импульсов датчика скорости", sans(32, true), kWhite, Box::AutoHeight);
    auto* label17 = new Label(p3, "Label17", "0", digital(64, false), kWhite, Box::Auto);
    button("Button5", &TForm1::Button5Click);
    new Label(p3, "Label18", "injector open", sans(32, true), kWhite, Box::AutoHeight);
    label19_ = new Label(p3, "Label19", QString::fromStdString(noInjectorTimeText()), digital(64, false), kWhite, Box::Auto);
    // The third RESET shares the pulse-total handler, as designed.
    button("Button1", &TForm1::Button5Click);
    new Label(p3, "Label14", "Руб.", sans(24), kWhite, Box::Auto);
    auto* label6 = new Label(p3, "Label6", "0", digital(64, true), kWhite, Box::RightFixed);
    new Label(p3, "Label15", "Л/100км", sans(24), kWhite, Box::Auto);
    auto* label13 = new Label(p3, "Label13", "0", digital(64, true), kWhite, Box::RightFixed);

    fieldLabels_[0] = label17;
    fieldLabels_[3] = label7_;
    fieldLabels_[5] = label6;
    fieldLabels_[8] = label13;
    // What the display ticks and the monitor's notices gave these labels before they existed.
    for (size_t i = 0; i < fieldLabels_.size(); ++i) {
        if (std::exchange(textDue_[i], false))
            fieldLabels_[i]->setCaption(QString::fromStdString(tickTexts_[i]));
    }
    if (std::exchange(injectorTimeDue_, false))
        ShowInjectorTime();
}

void TForm1::buildTripScreen()
{
    grid_ = new StringGrid(panel1_);
    grid_->setObjectName(QStringLiteral("StringGrid1"));
    grid_->setDefaultColWidth(140);
    grid_->setDefaultRowHeight(50);
    grid_->onSelectCell = [this](int col, int row) {
        guarded([this, col, row] { tripTable_->StringGrid1SelectCell(col, row); })();
    };
    tripTable_ = std::make_unique<TripTable>(*grid_, services_.store, *services_.clock,
                                             [this](int32_t cue) { SoundMsg(cue); });
    if (headingsDue_)
        tripTable_->writeHeadings();
}

QTimer* TForm1::makeTimer(const char* name, int intervalMs, void (TForm1::*handler)())
{
    auto* timer = new QTimer(this);
    timer->setObjectName(QString::fromLatin1(name));
    timer->setInterval(intervalMs);
    connect(timer, &QTimer::timeout, this, guarded([this, handler] {
        if (!ticksHeld())
            (this->*handler)();
    }));
    timer->start();
    return timer;
}

// The dialogs the window opens the settings file with. The only box they show is the missing-file
// box, which ends the program once dismissed; while it is up the window's timers are held.
class TForm1::BoxHold : public Dialogs {
public:
    explicit BoxHold(TForm1& form) : form_(form) {}
    void showMessage(const std::string& text, const std::string& caption, MessageIcon icon) override
    {
        ++form_.missingFileBoxes_;
        struct Release {
            int& count;
            ~Release() { --count; }
        } release{form_.missingFileBoxes_};
        form_.services_.dialogs.showMessage(text, caption, icon);
    }

private:
    TForm1& form_;
};

void TForm1::FormCreate()
{
    BoxHold boxHold(*this);
    UnattendedSaving saving;
    const std::string port = LoadSettings(services_.store, services_.settingsPath, boxHold, services_.processEnd,
                                          currentRegionalSettings(), &saving, &options_);
    // Only after a load that went through: after a failed one nothing is counted, and a total
    // that did not convert would be saved as 0.
    saveTriggers_->arm(saving);
    dayNight_->setLastWakeCheck(services_.clock->now());
    monitor_->OpenPort(port);
    if (tripTable_)
        tripTable_->writeHeadings();
    else
        headingsDue_ = true;
    rashod_->setCaption(QString::fromStdString(formatGeneral(0, 7)));
    dayNight_->Timer4Timer();
    dayNight_->setDayGammaActive(1);
    dayNight_->SelectMode(true);
    SoundMsg(2);
}

void TForm1::showEvent(QShowEvent* event)
{
    // The layout runs on the first show, before the window appears.
    if (!shown_) {
        shown_ = true;
        FormShow();
    }
    QWidget::showEvent(event);
}

void TForm1::FormShow()
{
    panel2_->move(0, panel2_->y());
    panel1_->move(0, panel1_->y());
    panel3_->move(0, panel3_->y());
    const int screenWidth = fit_.length(kScreenWidth);
    const int screenHeight = fit_.length(kScreenHeight);
    panel2_->resize(screenWidth, panel2_->height());
    panel1_->resize(screenWidth, panel1_->height());
    panel3_->resize(screenWidth, panel3_->height());
    panel3_->move(panel3_->x(), 0);
    panel2_->move(panel2_->x(), 0);
    panel1_->move(panel1_->x(), 0);
    panel3_->resize(panel3_->width(), screenHeight);
    panel2_->resize(panel2_->width(), screenHeight);
    panel1_->resize(panel1_->width(), screenHeight);

    if (grid_)
        layOutGrid();

    panel1_->hide();
    panel2_->show();
    panel3_->hide();
}

void TForm1::layOutGrid()
{
    // The grid takes the service screen's size although it sits on the trip screen; by now all
    // three screens are the same size.
    grid_->setGeometry(grid_->x(), panel3_->y(), panel3_->width(), panel3_->height());
    grid_->setDefaultColWidth(grid_->width() / grid_->columnCount() - grid_->gridLineWidth());
    grid_->setDefaultRowHeight(grid_->height() / grid_->rowCount() - grid_->gridLineWidth());
}

void TForm1::WindowsChange()
{
    buildHiddenScreens();
    if (currentScreen_ < 3)
        ++currentScreen_;
    else
        currentScreen_ = 1;
    switch (currentScreen_) {
    case 1:
        panel3_->hide();
        panel1_->show();
        panel2_->hide();
        break;
    case 2:
        panel1_->hide();
        panel2_->show();
        panel3_->hide();
        break;
    default:
        panel1_->hide();
        panel2_->hide();
        panel3_->show();
        break;
    }
    leaveHiddenControl();
}

void TForm1::leaveHiddenControl()
{
    // A control on a hidden screen must not keep the keyboard: the driver cannot see what a key
    // would do to it (a hidden RESET pressed by Space, hidden trips started or cleared by arrows).
    QWidget* focused = QApplication::focusWidget();
    if (!focused || focused == this || focused->window() != this || focused->isVisible())
        return;
    // The key that hid the screen is still being previewed: the preview moves the focus and
    // keeps the key from the control.
    if (previewingKey_) {
        focusLeavesAfterKey_ = true;
        return;
    }
    setFocus(Qt::OtherFocusReason);
}

void TForm1::FormKeyDown(int key)
{
    constexpr int kUp = 38;
    constexpr int kDown = 40;
    constexpr int kF1 = 112;
    if (key == kUp || key == kDown)
        WindowsChange();
    else if (key == kF1)
        dayNight_->keyF1();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    // A key press travels from the focused control up to its parents; the window previews it
    // once, at the control it was first sent to.
    QWidget* first = QApplication::focusWidget();
    if (!first || first->window() != this)
        first = this;
    if (widget != first || widget->window() != this)
        return false;
    const int key = windowsKeyCode(static_cast<QKeyEvent*>(event)->key());
    if (key == 0)
        return false;
    previewingKey_ = true;
    focusLeavesAfterKey_ = false;
    guarded([this, key] { FormKeyDown(key); })();
    previewingKey_ = false;
    if (!focusLeavesAfterKey_)
        return false;  // never consumed: the focused control still gets the key
    focusLeavesAfterKey_ = false;
    // The key changed the screen away from the control it was meant for: the driver pressed it for
    // the screens, and the control is out of sight, so it gets none of it (a Down on the trip
    // table would otherwise start or clear a trip in the next row as the table left the screen).
    leaveHiddenControl();
    event->accept();
    return true;
}

void TForm1::mousePressEvent(QMouseEvent* event)
{
    pressedInside_ = event->button() == Qt::LeftButton;
    event->accept();
}

void TForm1::mouseReleaseEvent(QMouseEvent* event)
{
    const bool click = pressedInside_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressedInside_ = false;
    event->accept();
    if (click)
        guarded([this] { WindowsChange(); })();  // FormClick
}

std::function<void()> TForm1::guarded(std::function<void()> handler)
{
    return [this, handler = std::move(handler)] {
        try {
            handler();
        } catch (...) {
            if (!services_.reportError)
                throw;
            services_.reportError(std::current_exception());
        }
    };
}

void TForm1::setText(DisplayField field, const std::string& text)
{
    const auto i = static_cast<size_t>(field);
    tickTexts_[i] = text;
    tickWritten_[i] = true;
}

void TForm1::Timer1Timer()
{
    tickWritten_.fill(false);
    // No trip runs before the grid exists: a trip starts with a touch on it.
    ::Timer1Timer(services_.store, *this, [this] {
        if (tripTable_)
            tripTable_->refreshRows();
    });
    for (size_t i = 0; i < fieldLabels_.size(); ++i) {
        if (!tickWritten_[i])
            continue;
        if (fieldLabels_[i])
            fieldLabels_[i]->setCaption(QString::fromStdString(tickTexts_[i]));
        else
            textDue_[i] = true;
    }
}

void TForm1::Timer2Timer()
{
    monitor_->refreshCounterFrequency();
}

void TForm1::Timer4Timer()
{
    dayNight_->Timer4Timer();
}

void TForm1::Timer6Timer()
{
    dayNight_->Timer6Timer();
}

void TForm1::setModeText(const std::string& text)
{
    label1_->setCaption(QString::fromStdString(text));
}

bool TForm1::timer6Enabled() const
{
    return timer6_->isActive();
}

void TForm1::setTimer6Enabled(bool enabled)
{
    // Starting a running timer would restart its period.
    if (enabled && !timer6_->isActive())
        timer6_->start();
    else if (!enabled)
        timer6_->stop();
}

void TForm1::SoundMsg(int32_t cue)
{
    soundCues_->SoundMsg(cue);
}

void TForm1::ShowInjectorTime()
{
    if (!label19_) {
        injectorTimeDue_ = true;
        return;
    }
    label19_->setCaption(QString::fromStdString(injectorTimeText(services_.store)));
}

void TForm1::Image1Click()
{
    buildHiddenScreens();
    SoundMsg(1);
    MeasurementStore& store = services_.store;
    logTripEvent(services_.driveRoot, TripEvent::ResetAll, store);  // what the reset clears
    store.fuelLitres.store(0.0f);
    store.speedWindowCount.store(0);
    store.injectorSecondsTotal.store(0.0);
    // The pulse total goes to zero before the distance: the monitor recomputes the distance from
    // the total, so a pulse between the two writes must already count from the new total.
    store.speedPulseTotal.store(0);
    store.distanceMetres.store(0.0f);
    store.speedWindowPulses.store(0);
    // Cleared by the driver: from now on the four totals are the driver's, whatever the file held.
    markTotalsReset(store, UnreadTotal::All);
    label9_->setCaption(QString::fromStdString(formatGeneral(store.distanceMetres.load(), 15)));
    rashod_->setCaption(QString::fromStdString(formatGeneral(store.fuelLitres.load(), 15)));
    label7_->setCaption(QString::fromStdString(formatGeneral(store.injectorSecondsTotal.load(), 15)));
}

void TForm1::Button4Click()
{
    // Logged like the reset-all: a calibration across it would take the seconds since it for all.
    logTripEvent(services_.driveRoot, TripEvent::ResetInjector, services_.store);
    services_.store.injectorSecondsTotal.store(0.0);
    markTotalsReset(services_.store, UnreadTotal::InjectorTime);
}

void TForm1::Button5Click()
{
    logTripEvent(services_.driveRoot, TripEvent::ResetPulses, services_.store);
    services_.store.speedPulseTotal.store(0);
    markTotalsReset(services_.store, UnreadTotal::SpeedPulses);
}

void TForm1::Image2Click()
{
    BoxHold boxHold(*this);
    SettingsBatch batch = guardedOpen(services_.settingsPath, boxHold, services_.processEnd);
    // One look at the totals for the file and the log: the monitor counts on while the file is
    // written, and an exit row read after it would not be what was saved.
    const SavedTotals totals = currentTotals(services_.store);
    SaveTotals(batch, totals);
    dayNight_->RestoreDayGamma(batch);
    batch.release();
    logTripEvent(services_.driveRoot, TripEvent::ExitSave, totals, services_.store);
    close();
}

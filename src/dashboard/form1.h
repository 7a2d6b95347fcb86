// The dashboard window: three black screens the driver cycles through, the touch pictures below
// them, the timers that drive the display, and the handlers of every touch and key.
//
// Threads: UI thread only. The monitor thread reaches the window only through the injector notice,
// which queues ShowInjectorTime onto the UI thread.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "dashboard/display_refresh.h"
#include "dashboard/panel_fit.h"
#include "daynight/day_night.h"
#include "dashboard/save_triggers.h"
#include "dashboard/trip_table.h"
#include "settings/dashboard_options.h"
#include "settings/unattended_save.h"
#include "sound/sound_cues.h"

class InjectorNoticeRelay;
class LineIndicator;
class Clock;
class Dialogs;
class LineDeviceOpener;
class Panel;
class Picture;
class EmptyPicture;
class Label;
class ProcessEnd;
class QPushButton;
class QScreen;
class StringGrid;
class SerialLineMonitor;
class TMyThread;
struct MeasurementStore;

// What the window needs from the platform; src/app/ chooses the real ones, tests the fakes.
struct FormServices {
    MeasurementStore& store;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<LineDeviceOpener> opener;
    TMyThread& monitorThread;
    Dialogs& dialogs;
    ProcessEnd& processEnd;
    ToolLauncher& launcher;
    SoundDevice& sound;
    // The folder of the settings file, the cue sounds and the gamma tools.
    std::string driveRoot;
    std::string settingsPath;
    // Where an error that escapes a handler goes (the error report). The window runs each of its
    // handlers inside this guard, so nothing unwinds through the toolkit's own frames.
    std::function<void(std::exception_ptr)> reportError;
};

class TForm1 : public QWidget, private DisplayTarget, private DayNightView {
    Q_OBJECT
public:
    // The design's client area; on the screen it is scaled to fit (PanelFit).
    static constexpr int kClientWidth = PanelFit::kDesignWidth;
    static constexpr int kClientHeight = PanelFit::kDesignHeight;

    // Builds every control at its designed place and arms the timers; FormCreate runs separately.
    explicit TForm1(FormServices services, QWidget* parent = nullptr);
    ~TForm1() override;

    // The creation handler: settings, device, the first texts. An error stops it at the failing
    // step and travels to the caller, which reports it and shows the window anyway.
    void FormCreate();
    void FormShow();
    void WindowsChange();
    void FormKeyDown(int key);

    void Timer1Timer();
    void Timer2Timer();
    void Timer4Timer();
    void Timer6Timer();

    void Image1Click();
    void Button4Click();
    void Button5Click();
    void Image2Click();

    // The saves no touch starts (dashboard/save_triggers.h).
    SaveTriggers& saveTriggers() { return *saveTriggers_; }
    void terminationSignal() { saveTriggers_->terminationSignal(); }
    void displayLost() { saveTriggers_->displayLost(); }

    Q_INVOKABLE void ShowInjectorTime();
    void SoundMsg(int32_t cue) override;

    // A handler wrapped in the error guard: an error it raises goes to the error report.
    std::function<void()> guarded(std::function<void()> handler);

    // Scales the window and everything on it to fill `screen` (the design's aspect kept,
    // centred). The window follows its screen by itself: the primary screen, its size changes
    // and a panel that comes up late.
    void fitToScreen(const QRect& screen);
    const PanelFit& panelFit() const { return fit_; }

    int currentScreen() const { return currentScreen_; }
    SerialLineMonitor& monitor() { return *monitor_; }
    DayNight& dayNight() { return *dayNight_; }
    TripTable& tripTable()
    {
        buildHiddenScreens();
        return *tripTable_;
    }
    const SoundCues& soundCues() const { return *soundCues_; }

protected:
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    // The service and trip table screens are not on the first frame: they are built just after
    // it, or at once when anything needs them sooner (a screen change, a touch, the trip table
    // asked for). Until then display ticks and the monitor's notices keep what they would have
    // shown there. Their controls are children of screens hidden by then, so they appear with
    // their screen.
    void buildHiddenScreens();
    void buildServiceScreen();
    void buildTripScreen();
    // Makes the named reset or exit control act on a hold (hold_ms), as HoldAction describes.
    void armHold(const char* name);
    // Once a second: the dead-wire notice, and another try at a device that did not open.
    void lineTick();
    void layOutGrid();
    // The screens' and the grid's sizes of the layout on show, for the current fit.
    void layOutScreens();
    void followScreen();
    PanelFit fit_;
    // Gone with its screen (a panel unplugged): never a dangling one to disconnect from.
    QPointer<QScreen> followedScreen_;
    // Moves the keyboard focus from a control on a hidden screen to the window itself.
    void leaveHiddenControl();
    QTimer* makeTimer(const char* name, int intervalMs, void (TForm1::*handler)());
    void setText(DisplayField field, const std::string& text) override;
    void setModeText(const std::string& text) override;
    bool timer6Enabled() const override;
    void setTimer6Enabled(bool enabled) override;

    // The window's timers do no work until the window is shown (a start-up box may be up) and
    // while the missing-file box is up: nothing runs inside a box's event loop that could show
    // another box or touch the file.
    bool ticksHeld() const { return !shown_ || missingFileBoxes_ > 0; }
    class BoxHold;
    std::unique_ptr<SaveTriggers> saveTriggers_;

    FormServices services_;
    DashboardOptions options_;
    std::unique_ptr<LineIndicator> lineIndicator_;
    int missingFileBoxes_ = 0;
    std::unique_ptr<SerialLineMonitor> monitor_;
    std::shared_ptr<InjectorNoticeRelay> relay_;
    std::unique_ptr<SoundCues> soundCues_;
    std::unique_ptr<DayNight> dayNight_;
    std::unique_ptr<TripTable> tripTable_;
    QTimer* timer6_ = nullptr;

    Panel* panel1_ = nullptr;
    Panel* panel2_ = nullptr;
    Panel* panel3_ = nullptr;
    StringGrid* grid_ = nullptr;
    std::array<Label*, 9> fieldLabels_{};
    // A tick may write a label twice (a figure, then its idle text); only the last text is shown,
    // so a label whose text ends the tick unchanged is not redrawn.
    std::array<std::string, 9> tickTexts_;
    std::array<bool, 9> tickWritten_{};
    // Written by a tick before its label was built: the label starts with the tick's text.
    std::array<bool, 9> textDue_{};
    bool injectorTimeDue_ = false;
    Label* label1_ = nullptr;
    Label* label19_ = nullptr;
    Label* label7_ = nullptr;
    Label* label9_ = nullptr;
    Label* rashod_ = nullptr;

    bool hiddenScreensBuilt_ = false;
    // The creation handler got as far as the trip headings before the grid was built.
    bool headingsDue_ = false;

    // The screen in view: the main one at start, so the first touch or key already shows the next.
    int32_t currentScreen_ = 2;
    bool shown_ = false;
    bool pressedInside_ = false;
    bool previewingKey_ = false;
    bool focusLeavesAfterKey_ = false;
};

// The one window, set as soon as its construction begins.
extern TForm1* Form1;

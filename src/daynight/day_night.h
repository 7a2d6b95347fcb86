// Day/night mode: which of the two gamma tools to launch and when, the automatic/manual mode, the
// wake-up check and the restore of day gamma at exit.
//
// Threads: UI thread only (timer ticks, the key handler, window creation and the exit path). No
// lock: nothing here is touched by the monitor thread.
//
// The mode is not kept here: it is the enabled state of the window's Timer6 (automatic while it
// runs), reached through DayNightView. Errors (EConvertError from the switching times,
// EIniFileException from a refused Gamma write) leave these calls for the window's error report.
#pragma once

#include "platform/platform.h"
#include "settings/settings_batch.h"
#include "text/number_format.h"

#include <cstdint>
#include <string>

// What the day/night mode needs of the window.
class DayNightView {
public:
    virtual ~DayNightView() = default;
    // Label1's text: "AUTO" or "MANU".
    virtual void setModeText(const std::string& text) = 0;
    virtual bool timer6Enabled() const = 0;
    // Enabling an already running Timer6 must leave its period undisturbed.
    virtual void setTimer6Enabled(bool enabled) = 0;
    // Plays a sound cue; the wake-up check asks for cue 2, the welcome cue.
    virtual void SoundMsg(int32_t cue) = 0;
};

class DayNight {
public:
    static constexpr int32_t kWelcomeCue = 2;

    // `settingsPath` is the settings file; the two tool paths are the night and day gamma tools
    // (<drive root>/NIGHTTONE.exe, <drive root>/DAYTONE.exe). The regional settings give the time
    // separator of t_day and t_night.
    DayNight(DayNightView& view, Clock& clock, ToolLauncher& launcher, std::string settingsPath,
             std::string nightToolPath, std::string dayToolPath,
             RegionalSettings regional = currentRegionalSettings());

    // Launches the night tool (on) or the day tool, writes data/Gamma "0" or "1", and then sets
    // dayGammaActive. A refused write leaves dayGammaActive as it was (the tool already ran).
    void NightMode(bool on);
    // Shows "AUTO" or "MANU" on Label1 and applies the mode: automatic compares the time of day
    // with t_day and t_night, manual flips the gamma.
    void SelectMode(bool automatic);
    // Timer6's tick: an automatic evaluation.
    void Timer6Timer();
    // Timer4's tick, the wake-up check: after a gap of more than 0.001 day since the last check,
    // back to automatic mode with the welcome cue; then the check time is taken afresh.
    void Timer4Timer();
    // F1 in FormKeyDown: toggles Timer6, then selects the mode of its new state.
    void keyF1();
    // At exit, after SaveTotals and before the batch's release: when night gamma is on, launches
    // the day tool and writes Gamma "1" through the exit-time batch.
    void RestoreDayGamma(SettingsBatch& batch);

    double lastWakeCheck() const { return lastWakeCheck_; }
    void setLastWakeCheck(double dateTime) { lastWakeCheck_ = dateTime; }
    int32_t dayGammaActive() const { return dayGammaActive_; }
    void setDayGammaActive(int32_t value) { dayGammaActive_ = value; }

private:
    DayNightView& view_;
    Clock& clock_;
    ToolLauncher& launcher_;
    std::string settingsPath_;
    std::string nightToolPath_;
    std::string dayToolPath_;
    RegionalSettings regional_;

    int32_t dayGammaActive_ = 0;  // 1 while day gamma is taken to be on, 0 while night gamma is
    double lastWakeCheck_ = 0;    // date-time of the last wake-up check
};

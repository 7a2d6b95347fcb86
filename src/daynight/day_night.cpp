#include "daynight/day_night.h"

#include "text/time_text.h"

#include <cmath>
#include <utility>

namespace {

constexpr int32_t kLastSecondOfDay = 23 * 3600 + 59 * 60 + 59;  // 23:59:59

// A wake-up is a gap of more than 0.001 day, 86.4 s. The gap is compared in whole milliseconds,
// the clock's own resolution: two date-times 86.4 s apart differ by 0.001 only up to the rounding
// of each double, which would put "exactly 0.001 day" on either side of the line at random.
constexpr long long kWakeGapMs = 86'400;
constexpr double kMsPerDay = 86'400'000.0;

}  // namespace

DayNight::DayNight(DayNightView& view, Clock& clock, ToolLauncher& launcher, std::string settingsPath,
                   std::string nightToolPath, std::string dayToolPath, RegionalSettings regional)
    : view_(view),
      clock_(clock),
      launcher_(launcher),
      settingsPath_(std::move(settingsPath)),
      nightToolPath_(std::move(nightToolPath)),
      dayToolPath_(std::move(dayToolPath)),
      regional_(std::move(regional))
{
}

void DayNight::NightMode(bool on)
{
    // The Gamma switch does not look whether the file exists: a missing one is created holding
    // just this key.
    SettingsBatch batch(settingsPath_);
    // The launch result is ignored: a missing tool changes Gamma and the flag all the same.
    launcher_.launch(on ? nightToolPath_ : dayToolPath_);
    batch.writeString("data", "Gamma", on ? "0" : "1");
    batch.release();
    // Only once the write is on disk, so that a refusal at the write or at the release keeps the
    // old flag and the next evaluation launches the same tool again.
    dayGammaActive_ = on ? 0 : 1;
}

void DayNight::SelectMode(bool automatic)
{
    // One sample of the clock for every comparison below.
    const int32_t now = timeOfDaySeconds(clock_.now());

    std::string dayText;
    std::string nightText;
    {
        SettingsBatch batch(settingsPath_);
        if (batch.fileExists()) {
            dayText = batch.readString("data", "t_day", "08:00:00");
            nightText = batch.readString("data", "t_night", "17:00:00");
        }
        batch.release();
    }

    if (!automatic) {
        view_.setModeText("MANU");
        NightMode(dayGammaActive_ == 1);
        return;
    }

    view_.setModeText("AUTO");
    // Both texts convert before anything is switched, t_day first: a bad text stops the call here.
    const int32_t tDay = textToTimeSeconds(dayText, regional_);
    const int32_t tNight = textToTimeSeconds(nightText, regional_);

    if (tDay <= now && now < tNight && dayGammaActive_ == 0)
        NightMode(false);

    // With the flag as the day switch above left it. Nothing switches in the day's last second.
    const bool beforeDay = now < tDay && now >= 0 && dayGammaActive_ == 1;
    const bool afterNight = now >= tNight && now < kLastSecondOfDay && dayGammaActive_ == 1;
    if (beforeDay || afterNight)
        NightMode(true);
}

void DayNight::Timer6Timer()
{
    SelectMode(true);
}

void DayNight::Timer4Timer()
{
    const double gapDays = clock_.now() - lastWakeCheck_;
    if (std::llround(gapDays * kMsPerDay) > kWakeGapMs) {
        view_.setTimer6Enabled(true);
        // No tool for this: the evaluation below decides afresh, as if day gamma were on.
        dayGammaActive_ = 1;
        SelectMode(true);
        view_.SoundMsg(kWelcomeCue);
    }
    // Read again: the selection and the cue above take time.
    lastWakeCheck_ = clock_.now();
}

void DayNight::keyF1()
{
    view_.setTimer6Enabled(!view_.timer6Enabled());
    SelectMode(view_.timer6Enabled());
}

void DayNight::RestoreDayGamma(SettingsBatch& batch)
{
    if (dayGammaActive_ != 0)
        return;
    launcher_.launch(dayToolPath_);
    batch.writeString("data", "Gamma", "1");
    // dayGammaActive stays: the window closes right after.
}

// Day/night mode with a fake clock, a fake window and a fake launcher, over real settings files in
// a temporary drive root.
#include "daynight/day_night.h"

#include "acquisition/measurement_store.h"
#include "platform/exceptions.h"
#include "settings/settings.h"
#include "settings/settings_batch.h"
#include "unit/acquisition/fake_clock.h"
#include "unit/daynight/day_night_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace daynighttest;

// What an evaluation is expected to launch. None means that the launcher must not be called at
// all.
enum class Tool { None, Night, Day };

const char* toolName(Tool t)
{
    return t == Tool::Night ? "night" : t == Tool::Day ? "day" : "none";
}

// A missing optional leaves the key out, so that its default applies; an empty string writes the
// key with nothing after it, which is a different case and fails to convert. The data section
// stands last so that the appended keys fall into it.
std::string settingsText(std::optional<std::string> tDay, std::optional<std::string> tNight)
{
    std::string text = "[const]\nport=sim\nk_rashod=0.02455\nk_dist=0.39174208\n\n[data]\ndist=0\n";
    if (tDay)
        text += "t_day=" + *tDay + "\n";
    if (tNight)
        text += "t_night=" + *tNight + "\n";
    return text;
}

// Each test gets its own folder, clock, window and launcher. The flag seen through dayGammaActive
// is 1 for day gamma and 0 for night gamma, and the Gamma key in the file uses the same two
// values.
class DayNightTest : public ::testing::Test {
protected:
    TempRoot root;
    FakeClock clock;
    FakeView view;
    FakeLauncher launcher;
    RegionalSettings regional;  // colon as the time separator
    // Its initializer uses the members above, and through the path helpers also root, so these
    // must stay declared before it.
    DayNight dayNight{view, clock, launcher, settingsPath(), nightTool(), dayTool(), regional};

    std::string settingsPath() const { return root.file("VARNOK.ini"); }
    std::string nightTool() const { return root.file("NIGHTTONE.exe"); }
    std::string dayTool() const { return root.file("DAYTONE.exe"); }

    void writeSettings(std::optional<std::string> tDay = std::nullopt,
                       std::optional<std::string> tNight = std::nullopt)
    {
        writeFile(settingsPath(), settingsText(std::move(tDay), std::move(tNight)));
    }

    // The Gamma key's text, or "-" when it is not there.
    std::string gamma() const { return SettingsBatch(settingsPath()).readString("data", "Gamma", "-"); }

    // None adds nothing, so a list holding just None equals an empty record of launches.
    std::vector<std::string> tools(std::initializer_list<Tool> list) const
    {
        std::vector<std::string> paths;
        for (Tool t : list)
            if (t != Tool::None)
                paths.push_back(t == Tool::Night ? nightTool() : dayTool());
        return paths;
    }

    // The day/night steps of the window's creation: the check time right after the settings load,
    // a moment for the device open and the headings, then the wake-up check, day gamma taken as on,
    // the automatic selection and the welcome cue.
    void createWindow()
    {
        // Without this the wake-up check below would measure its gap from 0.0, take the creation
        // for a wake-up and play the welcome cue twice. The 0.2 s added next is far below the
        // limit.
        dayNight.setLastWakeCheck(clock.now());
        clock.date = clock.now() + 0.2 / 86400;
        dayNight.Timer4Timer();
        // Must come before the selection: by day the flag then already matches and nothing is
        // launched, while at night it differs and the night tool runs.
        dayNight.setDayGammaActive(1);
        dayNight.SelectMode(true);
        view.SoundMsg(DayNight::kWelcomeCue);
    }
};

// ---- The outcome of an automatic evaluation ----

struct OutcomeCase {
    // Becomes part of the test's name, so it must be unique within its table and hold only
    // letters, digits and underscores.
    const char* name;
    std::optional<std::string> tDay, tNight;  // nullopt: the key is missing, its default applies
    double now;
    int32_t flagBefore;
    Tool tool;
};

// GoogleTest finds this by the argument's type and prints the name in failure messages; otherwise
// it would dump the struct's bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os)
{
    *os << c.name;
}


// The fixture already derives from ::testing::Test, so the parameter comes in through the
// interface class; TestWithParam would bring in a second Test base.
class AutomaticOutcome : public DayNightTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(AutomaticOutcome, SwitchesAsTheTableSays)
{
    const OutcomeCase c = GetParam();
    writeSettings(c.tDay, c.tNight);
    // The whole file is kept for comparison, so any write shows, not just one to the Gamma key.
    const std::string before = readFile(settingsPath());
    clock.date = c.now;
    dayNight.setDayGammaActive(c.flagBefore);

    dayNight.Timer6Timer();

    EXPECT_EQ(view.label, "AUTO");
    EXPECT_EQ(launcher.launched, tools({c.tool})) << "expected tool: " << toolName(c.tool);
    switch (c.tool) {
    case Tool::None:
        EXPECT_EQ(dayNight.dayGammaActive(), c.flagBefore);
        EXPECT_EQ(readFile(settingsPath()), before) << "Gamma written without a switch";
        break;
    case Tool::Night:
        EXPECT_EQ(dayNight.dayGammaActive(), 0);
        EXPECT_EQ(gamma(), "0");
        break;
    case Tool::Day:
        EXPECT_EQ(dayNight.dayGammaActive(), 1);
        EXPECT_EQ(gamma(), "1");
        break;
    }
}

const auto kDefault = std::nullopt;

// It is night before t_day and from t_night on, and day in between. A tool runs when the flag
// disagrees: at 17:00:00 with flag 1 the night tool starts, with flag 0 nothing does. From
// 23:59:59 to midnight no switch is made either way. With t_day 20:00 and t_night 06:00 each time
// of day is either before 20:00 or after 06:00, so it is night all round; equal times likewise
// leave no room for a day.
INSTANTIATE_TEST_SUITE_P(Table, AutomaticOutcome, ::testing::Values(
    // From midnight to before t_day (08:00:00 by default): night.
    OutcomeCase{"Midnight_Night", kDefault, kDefault, at(0, 0, 0), 0, Tool::None},
    OutcomeCase{"Midnight_Day", kDefault, kDefault, at(0, 0, 0), 1, Tool::Night},
    OutcomeCase{"BeforeDay_Night", kDefault, kDefault, at(7, 59, 59, 999), 0, Tool::None},
    OutcomeCase{"BeforeDay_Day", kDefault, kDefault, at(7, 59, 59), 1, Tool::Night},
    // t_day itself belongs to the day.
    OutcomeCase{"ExactlyDay_Night", kDefault, kDefault, at(8, 0, 0), 0, Tool::Day},
    OutcomeCase{"ExactlyDay_Day", kDefault, kDefault, at(8, 0, 0), 1, Tool::None},
    OutcomeCase{"Noon_Night", kDefault, kDefault, at(12, 0, 0), 0, Tool::Day},
    OutcomeCase{"Noon_Day", kDefault, kDefault, at(12, 0, 0), 1, Tool::None},
    OutcomeCase{"BeforeNight_Night", kDefault, kDefault, at(16, 59, 59, 999), 0, Tool::Day},
    OutcomeCase{"BeforeNight_Day", kDefault, kDefault, at(16, 59, 59, 999), 1, Tool::None},
    // t_night itself belongs to the night.
    OutcomeCase{"ExactlyNight_Night", kDefault, kDefault, at(17, 0, 0), 0, Tool::None},
    OutcomeCase{"ExactlyNight_Day", kDefault, kDefault, at(17, 0, 0), 1, Tool::Night},
    OutcomeCase{"LateEvening_Night", kDefault, kDefault, at(23, 59, 58, 999), 0, Tool::None},
    OutcomeCase{"LateEvening_Day", kDefault, kDefault, at(23, 59, 58, 999), 1, Tool::Night},
    // Nothing switches in the day's last second, however late in it.
    OutcomeCase{"LastSecond_Night", kDefault, kDefault, at(23, 59, 59), 0, Tool::None},
    OutcomeCase{"LastSecond_Day", kDefault, kDefault, at(23, 59, 59), 1, Tool::None},
    OutcomeCase{"LastMillisecond_Day", kDefault, kDefault, at(23, 59, 59, 999), 1, Tool::None},
    // The texts from the file rather than the defaults; seconds may be left out.
    OutcomeCase{"Given_BeforeDay", "8:30", "20:15", at(8, 29, 59), 0, Tool::None},
    OutcomeCase{"Given_ExactlyDay", "8:30", "20:15", at(8, 30, 0), 0, Tool::Day},
    OutcomeCase{"Given_BeforeNight", "8:30", "20:15", at(20, 14, 59), 1, Tool::None},
    OutcomeCase{"Given_ExactlyNight", "8:30", "20:15", at(20, 15, 0), 1, Tool::Night},
    // t_night at 23:59:59: night gamma only after midnight.
    OutcomeCase{"LateNight_LastSecond", kDefault, "23:59:59", at(23, 59, 59), 1, Tool::None},
    OutcomeCase{"LateNight_SecondBefore", kDefault, "23:59:59", at(23, 59, 58), 1, Tool::None},
    OutcomeCase{"LateNight_AfterMidnight", kDefault, "23:59:59", at(0, 0, 0, 0, 45'001), 1, Tool::Night},
    // t_day later than t_night: day gamma never comes; night gamma whenever day gamma is found.
    OutcomeCase{"Reversed_Noon_Night", "20:00:00", "06:00:00", at(12, 0, 0), 0, Tool::None},
    OutcomeCase{"Reversed_Noon_Day", "20:00:00", "06:00:00", at(12, 0, 0), 1, Tool::Night},
    OutcomeCase{"Reversed_AfterDay_Night", "20:00:00", "06:00:00", at(21, 0, 0), 0, Tool::None},
    OutcomeCase{"Reversed_AfterDay_Day", "20:00:00", "06:00:00", at(21, 0, 0), 1, Tool::Night},
    OutcomeCase{"Reversed_Early_Day", "20:00:00", "06:00:00", at(3, 0, 0), 1, Tool::Night},
    OutcomeCase{"Equal_Night", "12:00:00", "12:00:00", at(12, 0, 0), 0, Tool::None},
    OutcomeCase{"Equal_Day", "12:00:00", "12:00:00", at(12, 0, 0), 1, Tool::Night}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DayNightTest, SwitchingTimesAreReadAfreshAtEverySelection)
{
    // At 18:00 a t_night of 19:00 still means day, which fits flag 1. Once the file says 18:00,
    // the same object at the same time selects night, so the times may not be kept between
    // selections.
    writeSettings("08:00:00", "19:00:00");
    clock.date = at(18, 0, 0);
    dayNight.setDayGammaActive(1);
    dayNight.SelectMode(true);
    EXPECT_TRUE(launcher.launched.empty());

    writeSettings("08:00:00", "18:00:00");
    dayNight.SelectMode(true);
    EXPECT_EQ(launcher.launched, tools({Tool::Night}));
}

TEST_F(DayNightTest, SwitchingTimesUseTheRegionalTimeSeparator)
{
    RegionalSettings dotted;
    dotted.timeSeparator = ".";
    // A second object on the fixture's own window and launcher, differing in the regional settings
    // alone.
    DayNight dotNight{view, clock, launcher, settingsPath(), nightTool(), dayTool(), dotted};
    clock.date = at(17, 0, 0);
    dotNight.setDayGammaActive(1);

    writeSettings("08.00.00", "17.00.00");
    dotNight.SelectMode(true);
    EXPECT_EQ(launcher.launched, tools({Tool::Night}));

    writeSettings();  // the colon defaults do not convert with a dot separator
    // The first selection left the flag at 0. It is set back to 1 so that a switch would be due if
    // the times did convert.
    dotNight.setDayGammaActive(1);
    EXPECT_THROW(dotNight.SelectMode(true), EConvertError);
    EXPECT_EQ(launcher.launched, tools({Tool::Night}));
}

// ---- Texts that are not times, and a missing file ----

struct BadTimesCase {
    const char* name;
    std::optional<std::string> tDay, tNight;
    // The full text of the error, with the refused value in quotes; it also shows which of the two
    // keys failed.
    const char* message;
};

void PrintTo(const BadTimesCase& c, std::ostream* os)
{
    *os << c.name;
}


class BadSwitchingTimes : public DayNightTest, public ::testing::WithParamInterface<BadTimesCase> {};

TEST_P(BadSwitchingTimes, StopBeforeAnythingIsSwitched)
{
    const BadTimesCase c = GetParam();
    writeSettings(c.tDay, c.tNight);
    const std::string before = readFile(settingsPath());
    // Both flags at a time where each would otherwise switch.
    for (auto [now, flag] : {std::pair{at(12, 0, 0), 0}, std::pair{at(22, 0, 0), 1}}) {
        clock.date = now;
        dayNight.setDayGammaActive(flag);
        // Written as a try block because EXPECT_THROW cannot check the message. FAIL returns from
        // the test, so a selection that does not throw ends it at once.
        try {
            dayNight.SelectMode(true);
            FAIL() << "no error";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        // The label changes before the times are converted, so it reads AUTO even though the
        // selection fails. The flag, the launcher and the file come after the conversion and stay
        // as they were.
        EXPECT_EQ(view.label, "AUTO");
        EXPECT_EQ(dayNight.dayGammaActive(), flag);
    }
    EXPECT_TRUE(launcher.launched.empty());
    EXPECT_EQ(readFile(settingsPath()), before);
}

// A key that is present but empty does not fall back to its default. In BothBad the two texts
// differ, so the message names t_day's empty text and not the x of t_night.
INSTANTIATE_TEST_SUITE_P(Cases, BadSwitchingTimes, ::testing::Values(
    BadTimesCase{"BadDay", "8 o'clock", kDefault, "'8 o'clock' is not a valid time"},
    BadTimesCase{"BadNight", kDefault, "25:00", "'25:00' is not a valid time"},
    // t_day converts first
    BadTimesCase{"BothBad", "", "x", "'' is not a valid time"},
    BadTimesCase{"EmptyNight", kDefault, "", "'' is not a valid time"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DayNightTest, MissingFileInAutomaticModeShowsAutoThenFailsOnTheEmptyText)
{
    clock.date = at(12, 0, 0);
    dayNight.setDayGammaActive(0);
    view.timer6 = true;
    try {
        dayNight.SelectMode(true);
        FAIL() << "no error";
    } catch (const EConvertError& e) {
        // With no file at all the times come out empty and the 08:00:00 and 17:00:00 defaults do
        // not apply, unlike a file that merely lacks the keys.
        EXPECT_EQ(e.message(), "'' is not a valid time");
    }
    EXPECT_EQ(view.label, "AUTO");
    EXPECT_TRUE(launcher.launched.empty());
    EXPECT_EQ(dayNight.dayGammaActive(), 0);
    EXPECT_FALSE(exists(settingsPath()));
}

TEST_F(DayNightTest, MissingFileInManualModeStillFlipsAndCreatesAFileWithGammaOnly)
{
    clock.date = at(12, 0, 0);
    dayNight.setDayGammaActive(1);
    // Manual selection turns the present gamma over, here day to night, without needing the
    // switching times. That is why a missing file does not stop it, although at noon automatic
    // mode would choose day.
    dayNight.SelectMode(false);

    EXPECT_EQ(view.label, "MANU");
    EXPECT_EQ(launcher.launched, tools({Tool::Night}));
    EXPECT_EQ(dayNight.dayGammaActive(), 0);
    // The write of Gamma creates the file. The check on t_day below shows that no default times
    // are written along with it.
    ASSERT_TRUE(exists(settingsPath()));
    EXPECT_EQ(gamma(), "0");
    EXPECT_EQ(SettingsBatch(settingsPath()).readString("data", "t_day", "-"), "-");
}

// ---- NightMode and a refused write ----

TEST_F(DayNightTest, NightModeLaunchesOnEveryCallWhateverTheFlag)
{
    writeSettings();
    dayNight.setDayGammaActive(0);
    // Asks for night while the flag already says night. The comparison with the flag belongs to
    // the automatic evaluation; NightMode itself launches, writes Gamma and sets the flag each
    // time.
    dayNight.NightMode(true);
    dayNight.NightMode(true);
    EXPECT_EQ(gamma(), "0");
    dayNight.NightMode(false);
    EXPECT_EQ(gamma(), "1");
    EXPECT_EQ(dayNight.dayGammaActive(), 1);
    EXPECT_EQ(launcher.launched, tools({Tool::Night, Tool::Night, Tool::Day}));
}

TEST_F(DayNightTest, ToolThatDidNotStartChangesGammaAndFlagAllTheSame)
{
    writeSettings();
    // The launcher's result does not influence the switch. Gamma and the flag record the mode that
    // was asked for, so a later evaluation at night finds nothing left to do.
    launcher.result = false;
    clock.date = at(22, 0, 0);
    dayNight.setDayGammaActive(1);
    dayNight.SelectMode(true);
    EXPECT_EQ(launcher.launched, tools({Tool::Night}));
    EXPECT_EQ(dayNight.dayGammaActive(), 0);
    EXPECT_EQ(gamma(), "0");
}

TEST_F(DayNightTest, RefusedGammaWriteLaunchesButKeepsTheFlag)
{
    writeSettings();
    // Read-only for everyone: the switching times can still be read, so the evaluation gets as far
    // as the switch and fails at writing Gamma.
    ASSERT_EQ(::chmod(settingsPath().c_str(), 0444), 0);
    const std::string before = readFile(settingsPath());
    clock.date = at(22, 0, 0);
    dayNight.setDayGammaActive(1);

    // A switch launches the tool, writes Gamma and sets the flag, in that order. The failed write
    // leaves the flag at 1, so the next evaluation again finds day gamma at night and repeats the
    // launch.
    for (int evaluation = 1; evaluation <= 2; ++evaluation) {
        try {
            dayNight.Timer6Timer();
            FAIL() << "the write went through";
        } catch (const EIniFileException& e) {
            EXPECT_EQ(e.message(), "Unable to write to " + settingsPath());
        }
        EXPECT_EQ(dayNight.dayGammaActive(), 1);
        // the next evaluation launches the same tool again
        EXPECT_EQ(launcher.launched.size(), static_cast<size_t>(evaluation));
    }
    EXPECT_EQ(launcher.launched, tools({Tool::Night, Tool::Night}));
    EXPECT_EQ(readFile(settingsPath()), before);
}

// ---- F1 ----

struct KeyStep {
    // The state expected after one key-down: the window's text, whether Timer6 is enabled, the
    // tool launched by this key alone, and the flag.
    const char* label;
    bool timer6;
    Tool tool;
    int32_t flag;
};

struct F1Case {
    const char* name;
    double now;
    int32_t flagBefore;
    std::vector<KeyStep> steps;
};

void PrintTo(const F1Case& c, std::ostream* os)
{
    *os << c.name;
}


class F1Sequence : public DayNightTest, public ::testing::WithParamInterface<F1Case> {};

TEST_P(F1Sequence, AlternatesManualAndAutomatic)
{
    const F1Case c = GetParam();
    writeSettings();
    clock.date = c.now;
    // An enabled Timer6 stands for automatic mode, and F1 takes its direction from it: enabled
    // goes to manual, disabled to automatic.
    view.timer6 = true;
    view.label = "AUTO";
    dayNight.setDayGammaActive(c.flagBefore);

    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("key-down " + std::to_string(i + 1));
        const KeyStep& step = c.steps[i];
        // Cleared for each key-down so that the comparison covers this step and not the launches
        // before it.
        launcher.launched.clear();
        dayNight.keyF1();
        EXPECT_EQ(view.label, step.label);
        EXPECT_EQ(view.timer6, step.timer6);
        EXPECT_EQ(launcher.launched, tools({step.tool})) << "expected tool: " << toolName(step.tool);
        EXPECT_EQ(dayNight.dayGammaActive(), step.flag);
        if (step.tool != Tool::None) {
            // Checked after a switch alone, since a step without one writes no Gamma.
            EXPECT_EQ(gamma(), step.tool == Tool::Night ? "0" : "1");
        }
    }
}

// By day the first key turns day gamma to night. The second returns to automatic, where noon calls
// for day but the flag says night, so the day tool runs. In the last second that return switches
// nothing, and night gamma stays with flag 0.
INSTANTIATE_TEST_SUITE_P(Cases, F1Sequence, ::testing::Values(
    F1Case{"ByDay", at(12, 0, 0), 1,
           {{"MANU", false, Tool::Night, 0}, {"AUTO", true, Tool::Day, 1}}},
    F1Case{"AtNight", at(22, 0, 0), 0,
           {{"MANU", false, Tool::Day, 1}, {"AUTO", true, Tool::Night, 0}}},
    // every key-down counts, auto-repeated ones included
    F1Case{"HeldByDay", at(12, 0, 0), 1,
           {{"MANU", false, Tool::Night, 0}, {"AUTO", true, Tool::Day, 1},
            {"MANU", false, Tool::Night, 0}, {"AUTO", true, Tool::Day, 1}}},
    // back to automatic in the last second: no evaluation switches then
    F1Case{"LastSecond", at(23, 59, 59), 1,
           {{"MANU", false, Tool::Night, 0}, {"AUTO", true, Tool::None, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DayNightTest, F1IntoAutomaticWithoutFileLeavesTimer6Enabled)
{
    clock.date = at(12, 0, 0);
    // Disabled, so the key goes to automatic mode. The timer is enabled before the selection, and
    // the error from the missing file comes too late to undo it; later ticks can therefore
    // evaluate again.
    view.timer6 = false;
    EXPECT_THROW(dayNight.keyF1(), EConvertError);
    EXPECT_TRUE(view.timer6);
    EXPECT_EQ(view.label, "AUTO");
}

// ---- The wake-up check ----

struct GapCase {
    const char* name;
    double last;
    double now;
    bool wakes;
};

void PrintTo(const GapCase& c, std::ostream* os)
{
    *os << c.name;
}


class WakeUpGap : public DayNightTest, public ::testing::WithParamInterface<GapCase> {};

// The limit is 0.001 day, or 86.4 s. Above it the wake-up enables Timer6, sets the flag to day,
// selects automatic mode and plays the welcome cue, so a manual choice does not outlast a sleep.
// At or below it the check time is refreshed and nothing else changes.
TEST_P(WakeUpGap, OnlyAGapOverAThousandthOfADayWakes)
{
    const GapCase c = GetParam();
    writeSettings();
    // manual mode with night gamma at noon, so that each part of the wake-up shows
    view.timer6 = false;
    view.label = "MANU";
    dayNight.setDayGammaActive(0);
    dayNight.setLastWakeCheck(c.last);
    clock.date = c.now;

    dayNight.Timer4Timer();

    // Exact comparison is sound here: the check time is the clock's value carried over, not a
    // result of arithmetic.
    EXPECT_EQ(dayNight.lastWakeCheck(), c.now);
    if (c.wakes) {
        EXPECT_TRUE(view.timer6);
        EXPECT_EQ(view.label, "AUTO");
        EXPECT_EQ(view.cues, std::vector<int32_t>{DayNight::kWelcomeCue});
        // set to day gamma without a tool; the evaluation by day has nothing to switch
        EXPECT_EQ(dayNight.dayGammaActive(), 1);
        EXPECT_TRUE(launcher.launched.empty());
    } else {
        EXPECT_FALSE(view.timer6);
        EXPECT_EQ(view.label, "MANU");
        EXPECT_TRUE(view.cues.empty());
        EXPECT_EQ(dayNight.dayGammaActive(), 0);
        EXPECT_TRUE(launcher.launched.empty());
    }
}

// Date-times are doubles, so 12:01:26.400 less 12:00:00 may come out a hair off 0.001, the more so
// at day 2958000, where neighbouring values lie about 40 microseconds apart. Such rounding must
// not wake, yet one millisecond more, about 0.0000000116 day, must. A check time of 0.0 makes a
// gap of some 45000 days and wakes as well.
INSTANTIATE_TEST_SUITE_P(Cases, WakeUpGap, ::testing::Values(
    GapCase{"TimerTick", at(12, 0, 0), at(12, 0, 2), false},
    GapCase{"NoTimePassed", at(12, 0, 0), at(12, 0, 0), false},
    // exactly 0.001 day, 86.4 s, from several starting points: not a wake-up
    GapCase{"Exactly_Noon", at(12, 0, 0), at(12, 1, 26, 400), false},
    GapCase{"Exactly_OddMs", at(12, 0, 0, 123), at(12, 1, 26, 523), false},
    GapCase{"Exactly_FarDate", at(13, 0, 0, 7, 2'958'000), at(13, 1, 26, 407, 2'958'000), false},
    GapCase{"Exactly_Sum", at(11, 30, 0), at(11, 30, 0) + 0.001, false},
    // a millisecond more, and 87 s
    GapCase{"OneMsOver", at(12, 0, 0), at(12, 1, 26, 401), true},
    GapCase{"Seconds87", at(12, 0, 0), at(12, 1, 27), true},
    GapCase{"OvernightSleep", at(23, 0, 0, 0, 44'999), at(12, 0, 0), true},
    // a clock set back: a negative gap refreshes the check time only
    GapCase{"ClockSetBack", at(13, 0, 0), at(12, 0, 0), false},
    // a creation that stopped before the check time was set
    GapCase{"NeverChecked", 0.0, at(12, 0, 0), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DayNightTest, WakeUpTakesTheCheckTimeAfresh)
{
    writeSettings();
    clock.date = at(12, 0, 0);
    dayNight.setLastWakeCheck(at(11, 0, 0));
    // opening the cue's file takes a moment
    view.onCue = [&] { clock.date = at(12, 0, 1, 500); };
    dayNight.Timer4Timer();
    // The clock is read again after the cue, so the 1.5 s spent opening it do not count toward the
    // next gap.
    EXPECT_EQ(dayNight.lastWakeCheck(), at(12, 0, 1, 500));
}

TEST_F(DayNightTest, WakeUpAtNightWithNightGammaLaunchesTheNightToolAgain)
{
    writeSettings();
    clock.date = at(2, 0, 0);
    // Night gamma is already on, yet the tool must run again. The wake-up first sets the flag to
    // 1, so the evaluation at 2:00 finds day gamma at night and switches, which applies the night
    // gamma afresh.
    dayNight.setDayGammaActive(0);
    dayNight.setLastWakeCheck(at(1, 0, 0));
    dayNight.Timer4Timer();
    EXPECT_EQ(launcher.launched, tools({Tool::Night}));
    EXPECT_EQ(dayNight.dayGammaActive(), 0);
    EXPECT_EQ(gamma(), "0");
    EXPECT_EQ(view.cues, std::vector<int32_t>{DayNight::kWelcomeCue});
}

TEST_F(DayNightTest, WakeUpThatFailsSkipsTheCueAndKeepsTheCheckTime)
{
    // no settings file: the evaluation fails on the empty t_day
    view.timer6 = false;
    dayNight.setDayGammaActive(0);
    dayNight.setLastWakeCheck(at(11, 0, 0));
    clock.date = at(12, 0, 0);

    // The steps before the error keep their effect: Timer6 is enabled, the flag is 1 and the label
    // reads AUTO. The cue and the new check time come after the selection and are skipped.
    EXPECT_THROW(dayNight.Timer4Timer(), EConvertError);
    EXPECT_TRUE(view.timer6);
    EXPECT_EQ(dayNight.dayGammaActive(), 1);
    EXPECT_EQ(view.label, "AUTO");
    EXPECT_TRUE(view.cues.empty());
    EXPECT_EQ(dayNight.lastWakeCheck(), at(11, 0, 0));

    // the next tick runs the whole wake-up again
    writeSettings();
    // The check time is still 11:00:00, so the gap is again about an hour and the whole wake-up
    // runs, this time with a file to read.
    clock.date = at(12, 0, 2);
    dayNight.Timer4Timer();
    EXPECT_EQ(view.cues, std::vector<int32_t>{DayNight::kWelcomeCue});
    EXPECT_EQ(dayNight.lastWakeCheck(), at(12, 0, 2));
}

// ---- Window creation ----

TEST_F(DayNightTest, StartByDayLaunchesNothingAndWritesNothing)
{
    writeSettings();
    const std::string before = readFile(settingsPath());
    clock.date = at(9, 30, 0);
    createWindow();
    EXPECT_EQ(view.label, "AUTO");
    EXPECT_TRUE(view.timer6);
    // The creation sets the flag to 1, which already fits 9:30, so the selection finds nothing to
    // switch and the file gets no Gamma key.
    EXPECT_TRUE(launcher.launched.empty());
    EXPECT_EQ(readFile(settingsPath()), before);
    EXPECT_EQ(dayNight.dayGammaActive(), 1);
    // only the creation's own welcome cue: its wake-up check found no gap
    EXPECT_EQ(view.cues, std::vector<int32_t>{DayNight::kWelcomeCue});
}

TEST_F(DayNightTest, StartAtNightLaunchesTheNightTool)
{
    writeSettings();
    clock.date = at(21, 30, 0);
    createWindow();
    EXPECT_EQ(view.label, "AUTO");
    // 21:30 lies after the default t_night of 17:00:00, and the flag was just set to day, so the
    // first selection launches the tool.
    EXPECT_EQ(launcher.launched, tools({Tool::Night}));
    EXPECT_EQ(gamma(), "0");
    EXPECT_EQ(dayNight.dayGammaActive(), 0);
    EXPECT_EQ(view.cues, std::vector<int32_t>{DayNight::kWelcomeCue});
}

TEST_F(DayNightTest, CreationThatStoppedEarlyIsArmedByTheFirstWakeUpCheck)
{
    writeSettings();
    clock.date = at(21, 30, 2);
    // The state of an object on which no creation step has run: the design's label, no check time,
    // and a flag that says night.
    EXPECT_EQ(view.label, "Label1");
    EXPECT_EQ(dayNight.lastWakeCheck(), 0.0);
    EXPECT_EQ(dayNight.dayGammaActive(), 0);

    // The check time of 0.0 makes the very first check a wake-up, which does the work of the
    // skipped steps. The flag goes from 0 to 1 on the way; without that the evaluation at night
    // would launch nothing.
    dayNight.Timer4Timer();

    EXPECT_EQ(view.label, "AUTO");
    EXPECT_TRUE(view.timer6);
    EXPECT_EQ(view.cues, std::vector<int32_t>{DayNight::kWelcomeCue});
    EXPECT_EQ(launcher.launched, tools({Tool::Night}));
    EXPECT_EQ(dayNight.lastWakeCheck(), at(21, 30, 2));
}

// ---- Exit ----

TEST_F(DayNightTest, ExitWithNightGammaRestoresDayGammaAfterTheTotals)
{
    // no data section: every write of the exit lands at the end of the file, in the order made
    writeFile(settingsPath(), "[const]\nport=sim\n");
    MeasurementStore store;
    dayNight.setDayGammaActive(0);

    // One batch serves both steps, so the order of the calls decides the order of the keys: the
    // totals first, then Gamma.
    SettingsBatch batch(settingsPath());
    SaveTotals(batch, store, regional);
    dayNight.RestoreDayGamma(batch);
    EXPECT_EQ(launcher.launched, tools({Tool::Day}));
    // The batch is released before the file is read back, so that the text compared is the
    // finished one.
    batch.release();

    const std::string text = readFile(settingsPath());
    EXPECT_EQ(text, "[const]\nport=sim\n[data]\nrashod=0\ndist=0\ntim=0\nimpuls_speed=0\nGamma=1\n");
    // The tool runs and Gamma becomes 1, but the flag keeps its value: the exit restores the
    // screen and the file, not the object's state.
    EXPECT_EQ(dayNight.dayGammaActive(), 0);
}

TEST_F(DayNightTest, ExitWithDayGammaLaunchesNothingAndWritesNoGamma)
{
    writeFile(settingsPath(), "[const]\nport=sim\n");
    MeasurementStore store;
    dayNight.setDayGammaActive(1);

    SettingsBatch batch(settingsPath());
    SaveTotals(batch, store, regional);
    // With the flag at 1 this call does nothing, so the file ends with the totals alone.
    dayNight.RestoreDayGamma(batch);
    batch.release();

    EXPECT_TRUE(launcher.launched.empty());
    EXPECT_EQ(readFile(settingsPath()), "[const]\nport=sim\n[data]\nrashod=0\ndist=0\ntim=0\nimpuls_speed=0\n");
}

TEST_F(DayNightTest, ExitWithRefusedWriteRaisesAfterTheLaunch)
{
    writeSettings();
    ASSERT_EQ(::chmod(settingsPath().c_str(), 0444), 0);
    dayNight.setDayGammaActive(0);
    SettingsBatch batch(settingsPath());
    // The refusal surfaces inside this call and not at a later release. Within it the launch comes
    // before the write, so day gamma is asked for even when it cannot be recorded.
    EXPECT_THROW(dayNight.RestoreDayGamma(batch), EIniFileException);
    EXPECT_EQ(launcher.launched, tools({Tool::Day}));
}

}  // namespace

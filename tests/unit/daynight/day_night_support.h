// Helpers for the day/night tests: a private drive root in a temporary folder, whole-file reads and
// writes, date-times built from clock readings, and fakes of the window and the tool launcher.
#pragma once

#include "daynight/day_night.h"
#include "platform/platform.h"
#include "../../support/temp_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace daynighttest {

class TempRoot : public testfiles::TempDir {
public:
    TempRoot() : testfiles::TempDir("varnok-daynight") {}
};

inline bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

using testfiles::readFile;
using testfiles::writeFile;

// A date-time as the local clock gives it: a day number plus the time of day to the millisecond.
inline double at(int hours, int minutes, int seconds, int ms = 0, int day = 45'000)
{
    const long long msOfDay = ((hours * 60LL + minutes) * 60 + seconds) * 1000 + ms;
    return day + msOfDay / 86'400'000.0;
}

class FakeView : public DayNightView {
public:
    std::string label = "Label1";  // the design caption until the first selection
    bool timer6 = true;            // enabled by the window's design
    std::vector<int32_t> cues;
    // Called inside SoundMsg, to let time pass while a cue opens.
    std::function<void()> onCue;

    void setModeText(const std::string& text) override { label = text; }
    bool timer6Enabled() const override { return timer6; }
    void setTimer6Enabled(bool enabled) override { timer6 = enabled; }
    void SoundMsg(int32_t cue) override
    {
        cues.push_back(cue);
        if (onCue)
            onCue();
    }
};

class FakeLauncher : public ToolLauncher {
public:
    std::vector<std::string> launched;
    bool result = true;
    bool launch(const std::string& path) override
    {
        launched.push_back(path);
        return result;
    }
};

}  // namespace daynighttest

// The real launcher starting real tool scripts in a temporary drive root: the right tool runs, with
// no arguments, as a child that the program neither waits for nor leaves behind as a zombie.
#include "daynight/day_night.h"
#include "platform/posix_tool_launcher.h"

#include "unit/acquisition/fake_clock.h"
#include "unit/daynight/day_night_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace daynighttest;
using namespace std::chrono_literals;

// Records how it was started into <its path>.ran, then holds until a file "go" appears beside it
// (at most 30 s), and leaves <its path>.done when it ends.
const char* const kRecordingTool = R"(#!/bin/sh
here=$(dirname "$0")
{
  echo "pid=$$"
  echo "ppid=$PPID"
  echo "argc=$#"
  echo "argv0=$0"
  if [ -e /proc/$$/fd/200 ]; then echo "fd200=open"; else echo "fd200=closed"; fi
} > "$0.ran.tmp" && mv "$0.ran.tmp" "$0.ran"
i=0
while [ ! -e "$here/go" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
: > "$0.done"
)";

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::map<std::string, std::string> record(const std::string& path)
{
    std::map<std::string, std::string> fields;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// A process's /proc file, or nothing once the process has gone: a process that ends between the
// open and the read makes the read fail (ESRCH), which the stream reports by throwing.
std::string readProcFile(const std::string& path)
{
    try {
        return readFile(path);
    } catch (const std::exception&) {
        return {};
    }
}

// The state letter of a process (R, S, Z, ...), or 0 when there is no such process.
char processState(pid_t pid)
{
    const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Children of this process that have ended and not been reaped.
int zombieChildren()
{
    int zombies = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;  // not a process (net, sys, ...)
        const std::string stat = readProcFile(entry.path().string() + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && state == 'Z')
            ++zombies;
    }
    return zombies;
}

void writeTool(const std::string& path, const std::string& text)
{
    writeFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

class ToolLaunch : public ::testing::Test {
protected:
    TempRoot root;
    FakeClock clock;
    FakeView view;
    PosixToolLauncher launcher;
    DayNight dayNight{view, clock, launcher, root.file("VARNOK.ini"), root.file("NIGHTTONE.exe"),
                      root.file("DAYTONE.exe"), RegionalSettings{}};

    void SetUp() override
    {
        writeFile(root.file("VARNOK.ini"), "[data]\nt_day=08:00:00\nt_night=17:00:00\n");
    }
    void TearDown() override
    {
        // let a tool still holding go, so that it does not outlive the test by long
        writeFile(root.file("go"), "");
    }
};

TEST_F(ToolLaunch, NightEvaluationRunsTheNightToolWithoutWaitingOrLeavingAZombie)
{
    writeTool(root.file("NIGHTTONE.exe"), kRecordingTool);
    writeTool(root.file("DAYTONE.exe"), kRecordingTool);
    // a descriptor that a careless launch would hand down to the tool
    const int leaky = ::open(root.file("VARNOK.ini").c_str(), O_RDONLY);
    ASSERT_GE(leaky, 0);
    ASSERT_EQ(::dup2(leaky, 200), 200);
    ::close(leaky);

    clock.date = at(22, 0, 0);
    dayNight.setDayGammaActive(1);
    dayNight.SelectMode(true);
    // The tool cannot end before "go" exists: had the call waited for it, it would be done by now.
    EXPECT_FALSE(exists(root.file("NIGHTTONE.exe.done")));
    EXPECT_EQ(dayNight.dayGammaActive(), 0);
    EXPECT_EQ(SettingsBatch(root.file("VARNOK.ini")).readString("data", "Gamma", "-"), "0");
    ::close(200);

    ASSERT_TRUE(waitFor([&] { return exists(root.file("NIGHTTONE.exe.ran")); })) << "the night tool did not run";
    auto ran = record(root.file("NIGHTTONE.exe.ran"));
    EXPECT_EQ(ran["argc"], "0");
    EXPECT_EQ(ran["argv0"], root.file("NIGHTTONE.exe"));
    EXPECT_EQ(ran["ppid"], std::to_string(::getpid()));
    EXPECT_EQ(ran["fd200"], "closed");
    const pid_t pid = std::stoi(ran["pid"]);
    EXPECT_NE(processState(pid), 0) << "the tool should still be holding";
    EXPECT_FALSE(exists(root.file("DAYTONE.exe.ran")));

    writeFile(root.file("go"), "");
    ASSERT_TRUE(waitFor([&] { return exists(root.file("NIGHTTONE.exe.done")); }));
    EXPECT_TRUE(waitFor([&] { return processState(pid) == 0; })) << "state " << processState(pid);
    EXPECT_FALSE(exists(root.file("DAYTONE.exe.ran")));
}

TEST_F(ToolLaunch, ExitWithNightGammaRunsTheDayTool)
{
    writeTool(root.file("NIGHTTONE.exe"), kRecordingTool);
    writeTool(root.file("DAYTONE.exe"), kRecordingTool);
    writeFile(root.file("go"), "");
    dayNight.setDayGammaActive(0);

    SettingsBatch batch(root.file("VARNOK.ini"));
    dayNight.RestoreDayGamma(batch);
    batch.release();

    ASSERT_TRUE(waitFor([&] { return exists(root.file("DAYTONE.exe.done")); })) << "the day tool did not run";
    auto ran = record(root.file("DAYTONE.exe.ran"));
    EXPECT_EQ(ran["argc"], "0");
    EXPECT_EQ(ran["argv0"], root.file("DAYTONE.exe"));
    EXPECT_FALSE(exists(root.file("NIGHTTONE.exe.ran")));
    EXPECT_TRUE(waitFor([&] { return zombieChildren() == 0; }));
}

TEST_F(ToolLaunch, ToolsThatCannotStartAreIgnored)
{
    // NIGHTTONE.exe missing; DAYTONE.exe present but not executable
    writeFile(root.file("DAYTONE.exe"), kRecordingTool);
    ASSERT_EQ(::chmod(root.file("DAYTONE.exe").c_str(), 0644), 0);

    EXPECT_FALSE(launcher.launch(root.file("NIGHTTONE.exe")));
    EXPECT_FALSE(launcher.launch(root.file("DAYTONE.exe")));
    EXPECT_FALSE(launcher.launch(root.path()));

    clock.date = at(22, 0, 0);
    dayNight.setDayGammaActive(1);
    dayNight.Timer6Timer();
    EXPECT_EQ(dayNight.dayGammaActive(), 0);
    dayNight.keyF1();
    EXPECT_EQ(dayNight.dayGammaActive(), 1);
    EXPECT_EQ(SettingsBatch(root.file("VARNOK.ini")).readString("data", "Gamma", "-"), "1");
    EXPECT_FALSE(exists(root.file("DAYTONE.exe.ran")));
    EXPECT_EQ(zombieChildren(), 0);
}

TEST_F(ToolLaunch, ManyQuickToolsLeaveNoZombie)
{
    writeTool(root.file("quick"), "#!/bin/sh\n: > \"$0.$$\"\n");
    constexpr int kLaunches = 40;
    for (int i = 0; i < kLaunches; ++i)
        ASSERT_TRUE(launcher.launch(root.file("quick")));
    ASSERT_TRUE(waitFor([&] {
        int ran = 0;
        for (const auto& entry : std::filesystem::directory_iterator(root.path()))
            ran += entry.path().filename().string().rfind("quick.", 0) == 0;
        return ran == kLaunches;
    }));
    EXPECT_TRUE(waitFor([&] { return zombieChildren() == 0; })) << zombieChildren() << " zombies";
}

}  // namespace

// The demo drive root's gamma tools: with a display and xrandr they set every connected output's
// gamma; without either they end quietly. A stand-in xrandr on PATH records how it was called.
#include "unit/daynight/day_night_support.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

using namespace daynighttest;

const std::string kDemo = VARNOK_DEMO_DIR;

// Answers --query like a car PC with a built-in panel and one external screen, and logs each call.
const char* const kFakeXrandr = R"sh(#!/bin/sh
echo "$*" >> "$(dirname "$0")/xrandr.log"
if [ "$1" = "--query" ]; then
  echo "Screen 0: minimum 320 x 200, current 1024 x 768, maximum 16384 x 16384"
  echo "eDP-1 connected primary 1024x768+0+0 (normal left inverted right x axis y axis) 0mm x 0mm"
  echo "   1024x768      60.00*+"
  echo "HDMI-1 connected 800x600+1024+0 (normal left inverted right x axis y axis) 0mm x 0mm"
  echo "DP-1 disconnected (normal left inverted right x axis y axis)"
fi
)sh";

// Runs a tool with exactly the given environment and returns its exit status.
int runTool(const std::string& path, const std::vector<std::string>& environment)
{
    std::vector<char*> envp;
    for (const std::string& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct DemoToolCase {
    const char* tool;
    const char* outputSettings;
};

void PrintTo(const DemoToolCase& c, std::ostream* os)
{
    *os << c.tool;
}

class DemoTool : public ::testing::TestWithParam<DemoToolCase> {
protected:
    TempRoot bin;
    std::string log() const { return readFile(bin.file("xrandr.log")); }
    std::string tool() const { return kDemo + "/" + GetParam().tool; }

    void SetUp() override
    {
        writeFile(bin.file("xrandr"), kFakeXrandr);
        ASSERT_EQ(::chmod(bin.file("xrandr").c_str(), 0755), 0);
    }
};

TEST_P(DemoTool, IsAnExecutableOfItsOwn)
{
    struct stat st {};
    ASSERT_EQ(::stat(tool().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0111, 0111u);
}

TEST_P(DemoTool, SetsGammaOfEveryConnectedOutput)
{
    ASSERT_EQ(runTool(tool(), {"DISPLAY=:7", "PATH=" + bin.path() + ":/usr/bin:/bin"}), 0);
    const std::string settings = GetParam().outputSettings;
    EXPECT_EQ(log(), "--query\n"
                     "--output eDP-1 " + settings + "\n"
                     "--output HDMI-1 " + settings + "\n");
}

TEST_P(DemoTool, DoesNothingWithoutADisplay)
{
    ASSERT_EQ(runTool(tool(), {"PATH=" + bin.path() + ":/usr/bin:/bin"}), 0);
    ASSERT_EQ(runTool(tool(), {"DISPLAY=", "PATH=" + bin.path() + ":/usr/bin:/bin"}), 0);
    EXPECT_FALSE(exists(bin.file("xrandr.log")));
}

TEST_P(DemoTool, DoesNothingWithoutXrandr)
{
    TempRoot emptyBin;
    EXPECT_EQ(runTool(tool(), {"DISPLAY=:7", "PATH=" + emptyBin.path()}), 0);
}

INSTANTIATE_TEST_SUITE_P(Tools, DemoTool, ::testing::Values(
    DemoToolCase{"NIGHTTONE.exe", "--gamma 1.0:0.85:0.7 --brightness 0.6"},
    DemoToolCase{"DAYTONE.exe", "--gamma 1.0:1.0:1.0 --brightness 1.0"}),
    [](const auto& info) { return std::string(info.param.tool).substr(0, std::string(info.param.tool).find('.')); });

}  // namespace

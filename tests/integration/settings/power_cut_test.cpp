// A child saves the totals over and over and is killed with SIGKILL at a random moment; every
// time, the file must load, hold the untouched lines as they were, and carry one complete set of
// totals: the one before the kill or a later one, never a mix.
#include "settings/settings.h"

#include "platform/exceptions.h"
#include "settings_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

extern char** environ;

namespace {

using namespace settingstest;

constexpr int kKills = 250;

const std::string kHead =
    "; \xC1\xEE\xF0\xF2\xEE\xE2\xEE\xE9 \xEA\xEE\xEC\xEF\xFC\xFE\xF2\xE5\xF0\r\n"  // cp1251 comment
    "[const]\r\nport=sim\r\nk_rashod=0.02455\r\nk_dist=0.39174208\r\n\r\n";

struct Child {
    pid_t pid = -1;
    int readyFd = -1;
};

Child spawnSaver(const std::string& path)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string program = VARNOK_POWER_CUT_CHILD;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()), nullptr};
    Child child;
    const int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
    }
    child.readyFd = fds[0];
    return child;
}

// Waits, bounded, for the child's first completed save.
bool waitReady(int fd)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, 30000);
        if (n < 0 && errno == EINTR)
            continue;
        char c;
        return n == 1 && ::read(fd, &c, 1) == 1;
    }
}

TEST(SettingsPowerCut, KilledSaverNeverLeavesATornFile)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    writeFile(path, kHead + "[data]\r\nrashod=0\r\ndist=0\r\ntim=0\r\nimpuls_speed=0\r\nGamma=1\r\n");

    std::mt19937 random(20240229);
    std::uniform_int_distribution<int> delayUs(0, 15000);
    int32_t last = 0;
    int consistentLoads = 0, killsLeavingATemporary = 0, mostTemporaries = 0;
    FakeDialogs dialogs;
    FakeProcessEnd processEnd;

    for (int kill = 0; kill < kKills; ++kill) {
        Child child = spawnSaver(path);
        const bool ready = waitReady(child.readyFd);
        // The kill lands at a random point of the save loop: that randomness is the test.
        if (ready)
            ::usleep(static_cast<useconds_t>(delayUs(random)));
        ::kill(child.pid, SIGKILL);
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(child.readyFd);
        ASSERT_TRUE(ready) << "the saver never completed a save (kill " << kill << ")";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "saver ended by itself";

        const std::string bytes = readFile(path);
        ASSERT_EQ(bytes.substr(0, kHead.size()), kHead) << "kill " << kill;
        MeasurementStore store;
        ASSERT_NO_THROW(LoadSettings(store, path, dialogs, processEnd, RegionalSettings{}))
            << "kill " << kill << ":\n" << bytes;
        const int32_t n = store.speedPulseTotal.load();
        ASSERT_EQ(store.distanceMetres.load(), static_cast<float>(n)) << bytes;
        ASSERT_EQ(store.fuelLitres.load(), static_cast<float>(n)) << bytes;
        ASSERT_EQ(store.injectorSecondsTotal.load(), static_cast<double>(n)) << bytes;
        ASSERT_GT(n, last) << "each saver completes at least one save before it is killed";
        ASSERT_NE(bytes.find("\r\nGamma=1\r\n"), std::string::npos);
        ++consistentLoads;
        last = n;
        const int temporaries = static_cast<int>(dir.entries().size()) - 1;
        killsLeavingATemporary += temporaries > 0;
        mostTemporaries = std::max(mostTemporaries, temporaries);
    }
    EXPECT_TRUE(dialogs.shown.empty());
    // A kill between naming the finished temporary file and renaming it leaves that file behind;
    // the next save removes it, so strays never pile up.
    EXPECT_LE(mostTemporaries, 1);
    std::printf("power cut: %d kills, %d loads complete and consistent, totals advanced to %d; "
                "%d kills left a stray temporary file (at most %d at a time)\n",
                kKills, consistentLoads, last, killsLeavingATemporary, mostTemporaries);
    RecordProperty("kills", kKills);
    RecordProperty("consistent_loads", consistentLoads);
    RecordProperty("final_total", last);
    RecordProperty("kills_leaving_a_temporary", killsLeavingATemporary);
}

}  // namespace

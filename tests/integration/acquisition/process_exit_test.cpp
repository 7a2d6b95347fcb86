// The monitor thread must never keep the process alive: a process whose main returns ends, with
// status 0, whether its monitor thread is still suspended or blocked in a wait.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace {

// The probe's exit status, or -1 when it had not ended within the bound (it is then killed).
int runProbe(const char* mode)
{
    pid_t pid = 0;
    std::string path = VARNOK_EXIT_PROBE;
    char* argv[] = {path.data(), const_cast<char*>(mode), nullptr};
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(MonitorThreadLifetime, ProcessEndsWithTheThreadSuspendedOrBlocked)
{
    EXPECT_EQ(runProbe("suspended"), 0);
    EXPECT_EQ(runProbe("waiting"), 0);
}

}  // namespace

// The process-wide monitor thread asks for real-time scheduling at start. What it gets depends on
// the rights the process runs with, so CTest runs this program once per case (acquisition.cmake)
// and says in VARNOK_EXPECT_REALTIME what that case must give: "granted:<priority>" or "refused".
// The thread's policy is read back from the kernel, not taken from what the program says.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/measurement_store.h"
#include "support/eventually.h"
#include "acquisition/monitor_thread.h"
#include "unit/acquisition/fake_clock.h"
#include "unit/acquisition/scripted_line_device.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// What the case CTest runs must give: a priority when granted, 0 when refused.
int expectedPriority()
{
    const char* expectation = std::getenv("VARNOK_EXPECT_REALTIME");
    if (!expectation)
        return -1;
    const std::string expected = expectation;
    if (expected.rfind("refused", 0) == 0)
        return 0;
    if (expected.rfind("granted:", 0) == 0)
        return std::atoi(expected.c_str() + 8);
    return -1;
}

// What a refusal must say: the missing rights for a user without them; for root, whom the kernel
// refuses for a reason of its own ("refused:capable"), that the rights were there.
std::string expectedReason()
{
    const char* expectation = std::getenv("VARNOK_EXPECT_REALTIME");
    if (expectation && std::string(expectation) == "refused:capable")
        return "; the process has CAP_SYS_NICE, so the kernel refused for another reason";
    return "; RLIMIT_RTPRIO is 0 and the process lacks CAP_SYS_NICE";
}

// Checks a state against the case's expectation; `reason` is what a refusal must mention.
void expectCase(const RealtimeState& state, const std::string& reason)
{
    const int priority = expectedPriority();
    ASSERT_GE(priority, 0) << "run through CTest, which says in VARNOK_EXPECT_REALTIME what each case must give";
    if (priority > 0) {
        EXPECT_TRUE(state.granted()) << state.reason;
        EXPECT_EQ(state.priority, priority);
    } else {
        EXPECT_EQ(state.outcome, RealtimeState::Outcome::Refused);
        EXPECT_NE(state.reason.find(reason), std::string::npos) << state.reason;
    }
}

// Threads of this process whose name is `name`.
std::vector<pid_t> threadsNamed(const std::string& name)
{
    std::vector<pid_t> found;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return found;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            found.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(dir);
    return found;
}

using testwait::eventually;

TEST(MonitorRealtime, TheMonitorThreadAloneGetsWhatTheRightsAllowAndStillCounts)
{
    const int priority = expectedPriority();
    ASSERT_GE(priority, 0) << "run through CTest, which says in VARNOK_EXPECT_REALTIME what each case must give";
    const bool grant = priority > 0;

    testing::internal::CaptureStderr();
    const RealtimeState& state = realtimeState();  // creates the process-wide thread
    monitorThread();                               // a second call says nothing more
    const std::string said = testing::internal::GetCapturedStderr();

    const std::vector<pid_t> monitors = threadsNamed("varnok-monitor");
    ASSERT_EQ(monitors.size(), 1u);
    sched_param param{};
    ASSERT_EQ(sched_getparam(monitors[0], &param), 0);
    const int policy = sched_getscheduler(monitors[0]);

    if (grant) {
        EXPECT_TRUE(state.granted()) << state.reason;
        EXPECT_EQ(state.priority, priority);
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(param.sched_priority, priority);
        EXPECT_EQ(said, "");
    } else {
        EXPECT_EQ(state.outcome, RealtimeState::Outcome::Refused);
        EXPECT_EQ(policy, SCHED_OTHER);
        EXPECT_NE(state.reason.find("pthread_setschedparam(SCHED_FIFO, 10) failed"), std::string::npos)
            << state.reason;
        EXPECT_NE(state.reason.find(expectedReason()), std::string::npos) << state.reason;
        EXPECT_EQ(said, "varnok: the monitor thread runs at normal priority: " + state.reason + "\n");
    }
    // The thread that created it (the UI thread in the program) keeps its ordinary scheduling.
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);

    // Resumed, the thread counts at whatever priority it got. Everything it uses lives to the
    // end of the process, as the thread does (held by statics, so leak checkers see it reachable).
    static auto* store = new MeasurementStore;
    auto opener = std::make_shared<ScriptedOpener>();
    auto port = std::make_shared<LineScript>();
    opener->add("/dev/ttyS0", port);
    static auto* monitor = new SerialLineMonitor(*store, std::make_shared<FakeClock>(), opener, monitorThread());
    ASSERT_TRUE(monitor->OpenPort("/dev/ttyS0"));
    for (uint32_t status : {ModemLine::Cts, 0u, ModemLine::Cts | ModemLine::Dsr, 0u})
        port->push(status);
    EXPECT_TRUE(eventually([&] { return store->speedPulseTotal.load() == 2 && store->injectorPulseCount.load() == 1; }));
    EXPECT_EQ(sched_getscheduler(monitors[0]), policy);
}

TEST(MonitorRealtime, AnotherProcessLearnsWhatARunningMonitorGotAndWhatANewOneWouldGet)
{
    // What the service tool's status asks when no dashboard runs: what a monitor thread started
    // now would get. It says nothing on stderr.
    testing::internal::CaptureStderr();
    const RealtimeState probe = probeRealtimeScheduling();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expectCase(probe, expectedReason());

    // And about a running process: the exit probe holds its monitor thread until its stdin closes.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
    std::string path = VARNOK_EXIT_PROBE;
    char mode[] = "holding";
    char* argv[] = {path.data(), mode, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[0]);
    ASSERT_EQ(spawned, 0);

    RealtimeState seen;
    EXPECT_TRUE(eventually([&] {
        for (const RunningMonitor& monitor : runningMonitors())
            if (monitor.pid == pid) {
                seen = monitor.state;
                return true;
            }
        return false;
    }));
    expectCase(seen, "runs at normal priority (its RLIMIT_RTPRIO is 0)");
    for (const RunningMonitor& monitor : runningMonitors())
        EXPECT_NE(monitor.pid, getpid()) << "this process's own monitor is not another's";

    close(pipeFds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

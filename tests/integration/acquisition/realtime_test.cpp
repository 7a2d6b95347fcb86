// The process-wide monitor thread asks for real-time scheduling at start. What it gets depends on
// the rights the process runs with, so CTest runs this program once per case (acquisition.cmake)
// and says in VARNOK_EXPECT_REALTIME what that case must give: "granted:<priority>" or "refused".
// The thread's policy is read back from the kernel, not taken from what the program says.
#include <dirent.h>
#include <sched.h>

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

namespace {

using namespace std::chrono_literals;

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
    const char* expectation = std::getenv("VARNOK_EXPECT_REALTIME");
    ASSERT_NE(expectation, nullptr) << "run through CTest, which says what each case must give";
    const std::string expected = expectation;
    const bool grant = expected.rfind("granted:", 0) == 0;
    ASSERT_TRUE(grant || expected == "refused") << expected;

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
        const int priority = std::atoi(expected.c_str() + 8);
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
        EXPECT_NE(state.reason.find("RLIMIT_RTPRIO is 0"), std::string::npos) << state.reason;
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

}  // namespace

// Whole-loop measurements of the monitor with real devices:
//   drive [seconds] [jobs] [realtime|normal]
//                    the stress profile of the simulated vehicle in real time (default 60 s)
//                    while `jobs` CPU-bound child processes compete for the cores (default 4):
//                    edges the drive put on the lines against edges the monitor counted. With
//                    `realtime` (the default) the monitor's thread asks for real-time priority as
//                    the program's monitor thread does, and the report says what it got; run it
//                    without the rights to see the refused case. `normal` does not ask.
//   emitted PROFILE:SECONDS METRES_PER_PULSE LITRES_PER_SECOND
//                    what a drive of that length puts on the lines in all, from the simulated
//                    vehicle's own schedule (for the soak, which compares the dashboard's counts);
//   dead [seconds]   a serial device that has gone away (default 10 s): CPU the monitor thread
//                    uses while every wait and read fails.
// With no argument both run.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/line_device.h"
#include "acquisition/measurement_store.h"
#include "acquisition/monitor_thread.h"
#include "acquisition/realtime_scheduling.h"
#include "acquisition/simulated_vehicle.h"
#include "acquisition/system_clock.h"

namespace {

using Clock_ = std::chrono::steady_clock;

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Runs the loop's passes on a thread of its own for `seconds`; returns that thread's CPU seconds.
// With `realtime` given, that thread first asks for what the program's monitor thread asks for.
double runLoop(MonitorLoop& loop, double seconds, long* passes, RealtimeState* realtime = nullptr)
{
    double cpu = 0;
    std::thread worker([&] {
        if (realtime)
            *realtime = requestRealtimeScheduling(pthread_self());
        const double cpuStart = threadCpuSeconds();
        const auto end = Clock_::now() + std::chrono::duration<double>(seconds);
        long n = 0;
        while (Clock_::now() < end) {
            loop.pass();
            ++n;
        }
        cpu = threadCpuSeconds() - cpuStart;
        *passes = n;
    });
    worker.join();
    return cpu;
}

class FixedOpener : public LineDeviceOpener {
public:
    explicit FixedOpener(std::shared_ptr<LineDeviceOpener> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<LineDevice> open(const std::string& name) override
    {
        ++opens;
        return inner_->open(name);
    }
    std::atomic<int> opens{0};

private:
    std::shared_ptr<LineDeviceOpener> inner_;
};

// Child processes that burn CPU until killed, so the monitor thread has to share the cores.
class BusyJobs {
public:
    explicit BusyJobs(int count)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~BusyJobs()
    {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    BusyJobs(const BusyJobs&) = delete;
    BusyJobs& operator=(const BusyJobs&) = delete;
    size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

void drive(double seconds, int jobs, bool askRealtime)
{
    BusyJobs busy(jobs);
    MeasurementStore store;
    auto clock = std::make_shared<SystemClock>();
    store.counterFrequency.store(clock->counterFrequency());
    auto simulated = std::make_unique<SimulatedVehicle>(DriveProfile::Stress, store.metresPerPulse.load(),
                                                        store.litresPerSecond.load());
    SimulatedVehicle& sim = *simulated;
    std::atomic<long> closings{0};
    MonitorLoop loop(store, clock, nullptr, "sim:stress", std::move(simulated), [&closings] { ++closings; });
    long passes = 0;
    RealtimeState realtime;
    const double cpu = runLoop(loop, seconds, &passes, askRealtime ? &realtime : nullptr);

    const EmittedEdges e = sim.emitted();
    std::printf("stress drive, %.0f s real time, %zu competing busy jobs, %ld passes, monitor thread CPU %.3f s "
                "(%.2f %%)\n",
                seconds, busy.size(), passes, cpu, 100 * cpu / seconds);
    if (realtime.granted())
        std::printf("  monitor thread    real-time priority granted (SCHED_FIFO %d)\n", realtime.priority);
    else if (askRealtime)
        std::printf("  monitor thread    real-time priority refused: %s\n", realtime.reason.c_str());
    else
        std::printf("  monitor thread    normal priority (real-time not asked for)\n");
    std::printf("  speed pulses      emitted %lld  counted %d  lost %lld\n", (long long)e.speedPulses,
                store.speedPulseTotal.load(), (long long)(e.speedPulses - store.speedPulseTotal.load()));
    std::printf("  injector openings emitted %lld  counted %d  lost %lld\n", (long long)e.injectorOpenings,
                store.injectorPulseCount.load(), (long long)(e.injectorOpenings - store.injectorPulseCount.load()));
    const long estimated = store.estimatedInjectorOpenings.load();
    std::printf("  injector closings emitted %lld  measured %ld  estimated %ld  lost %lld\n",
                (long long)e.injectorClosings, closings.load(), estimated,
                (long long)(e.injectorClosings - closings.load() - estimated));
    std::printf("  open time total   emitted %.6f s  measured %.6f s  (%+.3f %%)\n", e.injectorSeconds,
                store.injectorSecondsTotal.load(),
                100 * (store.injectorSecondsTotal.load() - e.injectorSeconds) / e.injectorSeconds);
    std::printf("  distance          emitted %.3f m  counted %.3f m\n",
                static_cast<double>(e.speedPulses) * store.metresPerPulse.load(), store.distanceMetres.load());
    std::printf("  last window: %d km/h, %.0f rpm\n", store.speedKmh.load(), store.engineRpm.load());
}

void dead(double seconds)
{
    // A pseudo-terminal opens as a terminal; once its other end is closed it behaves like an
    // adapter that was pulled: every wait and status read fails, and reopening fails too.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("posix_openpt");
        return;
    }
    const std::string slave = ptsname(master);
    MeasurementStore store;
    auto opener = std::make_shared<FixedOpener>(std::make_shared<SystemLineDeviceOpener>(store));
    std::unique_ptr<LineDevice> device = opener->open(slave);
    if (!device) {
        std::fprintf(stderr, "cannot open %s\n", slave.c_str());
        return;
    }
    close(master);
    MonitorLoop loop(store, std::make_shared<SystemClock>(), opener, slave, std::move(device), nullptr);
    long passes = 0;
    const double cpu = runLoop(loop, seconds, &passes);
    std::printf("dead device %s, %.0f s: %ld passes, %d reopen attempts, monitor thread CPU %.6f s (%.4f %%)\n",
                slave.c_str(), seconds, passes, opener->opens.load() - 1, cpu, 100 * cpu / seconds);
}

int emitted(const std::string& name, float metresPerPulse, double litresPerSecond)
{
    const std::optional<SimulatedDrive> drive = simulatedDriveFromName(name);
    if (!drive || !std::isfinite(drive->seconds)) {
        std::fprintf(stderr, "emitted: \"%s\" is not PROFILE:SECONDS\n", name.c_str());
        return 2;
    }
    VehicleSchedule schedule(drive->profile, metresPerPulse, litresPerSecond, drive->seconds);
    schedule.advanceTo(drive->seconds);
    const EmittedEdges& e = schedule.emitted();
    std::printf("speed_pulses %lld\ninjector_openings %lld\ninjector_closings %lld\ninjector_seconds %.9f\n",
                (long long)e.speedPulses, (long long)e.injectorOpenings, (long long)e.injectorClosings,
                e.injectorSeconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "emitted" && argc == 5)
        return emitted(argv[2], std::strtof(argv[3], nullptr), std::strtod(argv[4], nullptr));
    if (mode.empty() || mode == "drive")
        drive(argc > 2 ? std::atof(argv[2]) : 60, argc > 3 ? std::atoi(argv[3]) : 4,
              argc > 4 ? std::string(argv[4]) != "normal" : true);
    if (mode.empty() || mode == "dead")
        dead(argc > 2 ? std::atof(argv[2]) : 10);
    return 0;
}

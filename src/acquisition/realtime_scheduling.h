// Real-time scheduling for the monitor thread. The monitor is the one part of the program whose
// lateness loses what no counter gives back (the open time of an injection whose edges it missed
// is only estimated), so on a busy car PC it asks the kernel for SCHED_FIFO. Only where the system
// allows it: RLIMIT_RTPRIO (LimitRTPRIO= in a unit, /etc/security/limits.d/ for a login) or
// CAP_SYS_NICE. Refused, the thread runs at normal priority, as it always did.
//
// Threads: requestRealtimeScheduling may run on any thread and acts on the thread it is given.
// RealtimeState is a plain value, written once before anyone reads it.
#pragma once

#include <pthread.h>

#include <string>
#include <vector>

struct RealtimeState {
    enum class Outcome { NotRequested, Granted, Refused };
    Outcome outcome = Outcome::NotRequested;
    int priority = 0;    // the SCHED_FIFO priority the thread runs at when granted
    std::string reason;  // when refused: what refused it, in a line for a log or a status report

    bool granted() const { return outcome == Outcome::Granted; }
};

// Modest on purpose: below the kernel's threaded interrupt handlers (50), so the serial driver's
// own interrupt work still comes before the thread that waits for it, and low enough to leave room
// for whatever else an integrator runs at real-time priority.
inline constexpr int kMonitorRealtimePriority = 10;

// Asks for SCHED_FIFO at `priority` for `thread` alone. When only a lower RLIMIT_RTPRIO allows it,
// the thread gets that limit's priority instead. Never asked while the kernel's real-time
// throttling is off (sched_rt_runtime_us = -1): the throttle is what keeps a monitor loop gone
// wrong from holding a core for good.
RealtimeState requestRealtimeScheduling(pthread_t thread, int priority = kMonitorRealtimePriority);

// Names the thread for ps, top and /proc/<pid>/task/<tid>/comm (at most 15 characters).
void nameThread(pthread_t thread, const char* name);

// For a status report from another process (the service tool), two questions:
//
// What a monitor thread started now by this user, with this process's rights and limits, would
// get: asked for a short-lived thread of this process, which then ends. Nothing on stderr.
RealtimeState probeRealtimeScheduling();

// What the monitor threads of running processes got, read from the kernel: each thread named
// `threadName` in /proc, this process's own left out. A refused one's reason gives the process's
// RLIMIT_RTPRIO where it can be read. Empty when none runs.
struct RunningMonitor {
    int pid = 0;
    RealtimeState state;
};
std::vector<RunningMonitor> runningMonitors(const std::string& threadName = "varnok-monitor");

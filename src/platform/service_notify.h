// The service manager's notification channel (sd_notify): how a dashboard started by systemd
// says it is up and that its window's thread is still alive.
//
// Threads: takeServiceManagerChannel at the start of main, before any other thread exists (it
// changes the environment); the rest on any thread, the dashboard calls them from the UI thread.
#pragma once

#include <chrono>
#include <string>

// Keeps the notification socket ($NOTIFY_SOCKET) and the watchdog this process was given
// ($WATCHDOG_USEC, $WATCHDOG_PID), and takes them out of the environment, so that nothing the
// dashboard starts (the gamma tools, a D-Bus daemon the toolkit launches) can speak for it.
void takeServiceManagerChannel();

// Whether the process was started with a notification socket: nothing here does anything
// without one.
bool serviceManagerListening();

// The watchdog interval the service manager asked for (for this process when $WATCHDOG_PID
// names one); zero when there is no watchdog.
std::chrono::microseconds serviceWatchdogInterval();

// Sends one state line ("READY=1", "WATCHDOG=1") to the service manager, never blocking for
// long: when the manager's queue is full a "WATCHDOG=1" is dropped at once (the next comes at half
// the interval), any other state waits for room a second at most. A failed send is printed on
// stderr once and otherwise ignored: the manager's own timeouts are the remedy.
void notifyServiceManager(const char* state);

// The last words of a process that ends on purpose: "READY=1" unless it has been said already,
// "STOPPING=1", then the barrier, and a wait until the manager has read them all (a process that
// ends right after a send could otherwise be seen gone before its last words). Each send waits
// for room a second at most, the barrier's answer as long as is left, and all of it together no
// longer than `budget`: the manager's stop time-out counts the save before it and these waits
// alike. What the manager did not take or confirm is printed on stderr.
void notifyServiceManagerOfEnd(std::chrono::milliseconds budget);

// What the last words go through: the kept socket and the steady clock for the program, a
// manager and a clock of its own for a test.
class ServiceManagerLink {
public:
    virtual ~ServiceManagerLink() = default;
    // Now, on a clock that only goes forward.
    virtual std::chrono::milliseconds now() = 0;
    // Sends one state line, waiting at most `roomWait` for room in the manager's queue; 0 or an errno.
    virtual int send(const char* state, std::chrono::milliseconds roomWait) = 0;
    // Sends "BARRIER=1" with the write end of a pipe of its own, waiting at most `roomWait` for room;
    // 0 or an errno.
    virtual int sendBarrier(std::chrono::milliseconds roomWait) = 0;
    // Waits at most `wait` until the manager has closed its copy of the barrier's write end, which
    // it does once it has read everything sent before it: 0 then, ETIMEDOUT, or an errno.
    virtual int awaitBarrier(std::chrono::milliseconds wait) = 0;
};

// The logic of notifyServiceManagerOfEnd on any link, `readySaid` telling whether READY=1 has gone
// already. Returns what the manager did not take or confirm ("" when it confirmed everything).
std::string sayEnd(ServiceManagerLink& link, bool readySaid, std::chrono::milliseconds budget);

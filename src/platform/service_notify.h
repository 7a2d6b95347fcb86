// The service manager's notification channel (sd_notify): how a dashboard started by systemd
// says it is up and that its window's thread is still alive.
//
// Threads: takeServiceManagerChannel at the start of main, before any other thread exists (it
// changes the environment); the rest on any thread, the dashboard calls them from the UI thread.
#pragma once

#include <chrono>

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

// As notifyServiceManager, then waits (at most a few seconds) until the manager has read it: a
// process that ends right after a send could otherwise be seen gone before its last words.
void notifyServiceManagerAndWait(const char* state);

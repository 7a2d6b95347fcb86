// The service manager's notification channel (sd_notify): how a dashboard started by systemd
// says it is up and that its window's thread is still alive.
//
// Threads: any; the dashboard calls it from the UI thread only.
#pragma once

#include <chrono>

// Whether the process was started with a notification socket ($NOTIFY_SOCKET): nothing here does
// anything without one.
bool serviceManagerListening();

// The watchdog interval the service manager asked for ($WATCHDOG_USEC, for this process when
// $WATCHDOG_PID names one); zero when there is no watchdog.
std::chrono::microseconds serviceWatchdogInterval();

// Sends one state line ("READY=1", "WATCHDOG=1") to the service manager. A failed send is
// printed on stderr once and otherwise ignored: the manager's own timeouts are the remedy.
void notifyServiceManager(const char* state);

// As notifyServiceManager, then waits (at most a few seconds) until the manager has read it: a
// process that ends right after a send could otherwise be seen gone before its last words.
void notifyServiceManagerAndWait(const char* state);

// The dashboard under systemd (Type=notify, WatchdogSec=): "READY=1" once the window has been
// painted, and "WATCHDOG=1" from a timer on the window's thread at half the interval, so a UI
// thread that stops dispatching stops the pings and the service manager restarts the program.
// Without $NOTIFY_SOCKET nothing is set up.
//
// Threads: UI thread.
#pragma once

class QWidget;

// Call once, before the window is shown; the window owns what this sets up.
void reportToServiceManager(QWidget& window);

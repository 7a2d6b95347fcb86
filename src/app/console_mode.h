// The service technician's view for a car PC without a screen: loads the settings, opens the line
// device and prints the live figures once a second until interrupted. The totals are not written
// back here: they reach the settings file only through the dashboard's exit.
//
// Threads: main thread; the monitor thread counts beside it.
#pragma once

int runConsole();

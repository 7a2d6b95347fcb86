// The Linux serial port as a line device: only the modem-status inputs are used, nothing is ever
// written and the line settings (speed, framing, time-outs) are never touched.
//
// Threads: opened on the UI thread or, when reopening, on the monitor thread; used by the monitor
// thread alone.
#pragma once

#include <memory>
#include <string>

#include "acquisition/line_device.h"

// Opens `path` without blocking (a port without carrier, a FIFO with no writer), refuses anything
// that is not a terminal, and takes the device exclusively. Returns nullptr when nothing usable
// opened; `failure`, when given, then names the call that refused and why.
std::unique_ptr<LineDevice> openLinuxSerialPort(const std::string& path, std::string* failure = nullptr);

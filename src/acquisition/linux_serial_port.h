// The Linux serial port as a line device: only the modem-status inputs are used, nothing is ever
// written and the line settings (speed, framing, time-outs) are never touched.
//
// Threads: opened on the UI thread or, when reopening, on the monitor thread; used by the monitor
// thread alone.
#pragma once

#include <memory>
#include <string>

#include "acquisition/line_device.h"

// Where the port looks for what the system knows about a device. Tests point them elsewhere.
struct SerialPortPaths {
    // udev's stable names of USB serial adapters: a link found here that leads to the device is
    // its identity, which a different adapter that takes over the same /dev/ttyUSBn lacks.
    std::string byIdDir = "/dev/serial/by-id";
    // The kernel's terminals: <dir>/<name>/device leads into the USB tree for USB adapters.
    std::string sysClassTty = "/sys/class/tty";
};

// What the opening found out about the device beyond opening it, for the service tool's status.
struct SerialOpenReport {
    enum class LowLatency { NotUsbAdapter, Granted, Refused };
    LowLatency lowLatency = LowLatency::NotUsbAdapter;
    std::string lowLatencyFailure;  // the call that refused, when Refused
};

// Opens `path` without blocking (a port without carrier, a FIFO with no writer), refuses anything
// that is not a terminal (and a name with a NUL byte, which would open a shorter path), and takes
// the device exclusively. A USB adapter is asked for low latency, so that it reports line changes
// within a millisecond instead of with its next 16 ms packet; when it cannot be, that is said once
// per process on stderr. Returns nullptr when nothing usable opened; `failure`, when given, then
// names the call that refused and why.
//
// The device reports the driver's interrupt counters of CTS and DSR with each status read where
// the driver keeps them (TIOCGICOUNT). Its identity is the by-id link that leads to it when there
// is one, otherwise its device number.
std::unique_ptr<LineDevice> openLinuxSerialPort(const std::string& path, std::string* failure = nullptr,
                                                const SerialPortPaths& paths = {},
                                                SerialOpenReport* report = nullptr);

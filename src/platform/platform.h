// The platform services the system needs, each behind a small interface so that every part can
// run with no car, no display and no speakers. src/app/ is the only place that chooses the real
// implementations; tests use fakes.
//
// The serial line device has its own header, acquisition/line_device.h.
#pragma once

#include <cstdint>
#include <string>

// Time sources. tickMs and counter are called from the monitor thread, the rest from the UI thread;
// implementations must be safe for both.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start, wrapping modulo 2^32.
    virtual uint32_t tickMs() = 0;
    // High-resolution counter and its rate in counts per second (positive).
    virtual int64_t counter() = 0;
    virtual int64_t counterFrequency() = 0;
    // Local date-time: days since 1899-12-30 00:00, the fraction being the time of day.
    virtual double now() = 0;
};

enum class MessageIcon { None, Information, Warning, Error };

// Modal message boxes (UI thread). Returns when the driver dismisses the box.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void showMessage(const std::string& text, const std::string& caption, MessageIcon icon) = 0;
};

// Ends the process with exit status 0. The real one never returns; a fake records the call and
// throws ProcessEndRequested so that the code after it does not run in a test either.
class ProcessEnd {
public:
    virtual ~ProcessEnd() = default;
    [[noreturn]] virtual void endProcess() = 0;
};

struct ProcessEndRequested {};

// Starts a program by path with no arguments and does not wait for it (UI thread).
class ToolLauncher {
public:
    virtual ~ToolLauncher() = default;
    virtual bool launch(const std::string& path) = 0;
};

// Plays short WAV files (UI thread). open waits until the file is ready and throws on failure;
// play returns at once.
class SoundDevice {
public:
    virtual ~SoundDevice() = default;
    virtual void open(const std::string& path) = 0;
    virtual void play() = 0;
};

// The serial line monitor: the loop that waits on the line device and applies each status read,
// the thread `TMyThread` that runs it, and `SerialLineMonitor`, which opens the device and resumes
// the thread.
//
// Threads: SerialLineMonitor runs on the UI thread. MonitorLoop runs on the monitor thread once
// resumed (tests may drive it directly, one pass at a time). TMyThread is created at process start
// and resumed from the UI thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "acquisition/line_device.h"
#include "acquisition/line_health.h"
#include "acquisition/monitor_step.h"
#include "acquisition/realtime_scheduling.h"

class Clock;
struct MeasurementStore;

// Wait, read, apply: the body of the monitor thread. Everything it uses is owned or shared by it,
// because the thread is never stopped and may outlive whoever resumed it.
class MonitorLoop {
public:
    using Pause = std::function<void(std::chrono::milliseconds)>;

    // A device whose status reads keep failing (unplugged, a USB adapter reset) fails at once, so
    // the loop would spin. After kFailuresBeforePause consecutive failed reads each further one
    // pauses kFailurePause; after kFailuresBeforeReopen the device is closed and the same name is
    // opened again, every pause until it opens, so counting resumes when the device comes back.
    // Only the same device is taken back (its identity() must match the first one's); another
    // device that took the name meanwhile is closed again at once. The first read after a reopen
    // is a baseline (monitorBaseline). Waits that keep failing while the reads succeed (a driver
    // that cannot wait for line changes) pause the same way, so the loop polls instead of spinning.
    static constexpr int kFailuresBeforePause = 3;
    static constexpr int kFailuresBeforeReopen = 10;
    static constexpr std::chrono::milliseconds kFailurePause{100};

    // `device` may be null: the loop then keeps trying to open `deviceName`.
    MonitorLoop(MeasurementStore& store, std::shared_ptr<Clock> clock, std::shared_ptr<LineDeviceOpener> opener,
                std::string deviceName, std::unique_ptr<LineDevice> device, std::function<void()> injectorNotice,
                Pause pause = sleepPause);

    // Where the loop reports whether the device is read (set before the first pass). Reads that
    // fail kFailuresBeforePause times in a row are a device that cannot be read; a failed reopen
    // is a device that is not there.
    void setHealth(std::shared_ptr<LineHealth> health) { health_ = std::move(health); }

    // One wait and one status read, and the step when the read succeeded.
    void pass();
    [[noreturn]] void runForever();

    const MonitorState& state() const { return state_; }
    bool hasDevice() const { return device_ != nullptr; }
    int consecutiveFailures() const { return consecutiveFailures_; }
    int consecutiveFailedWaits() const { return failedWaits_; }

    static void sleepPause(std::chrono::milliseconds duration);

private:
    void reopen();

    MeasurementStore& store_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<LineDeviceOpener> opener_;
    std::string deviceName_;
    std::unique_ptr<LineDevice> device_;
    std::function<void()> injectorNotice_;
    Pause pause_;
    MonitorState state_;
    std::string identity_;  // of the device first opened; empty until one opened
    bool baselinePending_ = false;
    int consecutiveFailures_ = 0;
    int failedWaits_ = 0;
    std::shared_ptr<LineHealth> health_;
    bool healthSaysReading_ = false;
};

// The monitor thread: a std::thread started suspended on a gate, resumed once, never stopped and
// never joined. Its gate lives on the heap, shared with the thread, so destroying this object
// (e.g. among the statics at process exit) neither blocks nor leaves the thread a dangling gate;
// the end of the process ends the thread wherever it is. Every one is named "varnok-monitor".
class TMyThread {
public:
    enum class Scheduling { Normal, Realtime };

    // Realtime asks for SCHED_FIFO for this thread alone (see realtime_scheduling.h) before the
    // constructor returns, so the outcome is known at once; the thread keeps it for its whole life.
    explicit TMyThread(Scheduling scheduling = Scheduling::Normal);
    ~TMyThread();
    TMyThread(const TMyThread&) = delete;
    TMyThread& operator=(const TMyThread&) = delete;

    // Hands the body over and lets the thread run it. Only the first call resumes; later calls
    // return false and discard their body.
    bool Resume(std::unique_ptr<MonitorLoop> body);
    bool resumed() const;

    const RealtimeState& realtimeState() const { return realtime_; }

private:
    struct Gate;
    static void Execute(std::shared_ptr<Gate> gate);
    std::shared_ptr<Gate> gate_;
    RealtimeState realtime_;
};

// The process-wide monitor thread, created suspended on the first call, at real-time priority
// when the system grants it; when it refuses, one line on stderr says why. Start-up calls it once
// before the window exists so the thread exists from process start.
TMyThread& monitorThread();

// Whether the process-wide monitor thread got real-time priority, and if not, why (for a status
// report). Creates that thread when nothing has yet.
const RealtimeState& realtimeState();

// Owns the opening of the device and the counter-frequency refresh, and resumes the monitor thread.
class SerialLineMonitor {
public:
    SerialLineMonitor(MeasurementStore& store, std::shared_ptr<Clock> clock, std::shared_ptr<LineDeviceOpener> opener,
                      TMyThread& thread = monitorThread());

    // Called after each injector closing on the monitor thread, once the open time is stored. It
    // must only queue work for the UI thread (e.g. a queued invokeMethod) and return; notices may
    // be merged. Set it before OpenPort; later changes do not reach a running monitor.
    void setInjectorNotice(std::function<void()> notice);

    // Opens the device, chooses CTS and DSR as the lines that end a wait, reads the counter
    // frequency and resumes the monitor thread. When nothing opens it does nothing more and the
    // thread stays suspended. Returns whether the device opened (callers may ignore it).
    bool OpenPort(const std::string& name);

    // Opens the name OpenPort was given again, when it did not open then (an adapter plugged in
    // late): the window calls it every second or so. Does nothing once the device opened, before
    // OpenPort and for an empty name. Returns whether the device is open.
    bool retryOpen();

    // Timer2Timer's body: re-reads the counter frequency, whether or not the device opened.
    void refreshCounterFrequency();

    bool portOpen() const { return portOpen_; }
    // Whether the device is being read, shared with the monitor thread once it runs.
    LineHealth& health() { return *health_; }

private:
    MeasurementStore& store_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<LineDeviceOpener> opener_;
    TMyThread& thread_;
    std::function<void()> injectorNotice_;
    bool portOpen_ = false;
    std::optional<std::string> portName_;  // as OpenPort was given it
    std::shared_ptr<LineHealth> health_ = std::make_shared<LineHealth>();
};

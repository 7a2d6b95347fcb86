#include "acquisition/monitor_thread.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>

#include "acquisition/measurement_store.h"
#include "platform/platform.h"

MonitorLoop::MonitorLoop(MeasurementStore& store, std::shared_ptr<Clock> clock,
                         std::shared_ptr<LineDeviceOpener> opener, std::string deviceName,
                         std::unique_ptr<LineDevice> device, std::function<void()> injectorNotice, Pause pause)
    : store_(store),
      clock_(std::move(clock)),
      opener_(std::move(opener)),
      deviceName_(std::move(deviceName)),
      device_(std::move(device)),
      injectorNotice_(std::move(injectorNotice)),
      pause_(std::move(pause)),
      state_(monitorStartState(store))
{
    if (device_)
        identity_ = device_->identity();
    // The lines start as "0000", so a line already on at the first read counts as a rising edge.
    // The fuel total the settings load gave is kept: clearing it here would lose the persisted
    // consumption every time the device opens.
}

void MonitorLoop::sleepPause(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

void MonitorLoop::pass()
{
    if (!device_) {
        pause_(kFailurePause);
        reopen();
        return;
    }
    // A failed wait goes on to the status read, which tells whether the device still answers.
    // After a reopen the lines are read at once: waiting first would make the first change after
    // the plug-in the baseline, and its pulse or injection would never be counted.
    if (!baselinePending_)
        failedWaits_ = device_->waitForChange() ? 0 : failedWaits_ + 1;
    const std::optional<uint32_t> status = device_->readStatus();
    if (status) {
        consecutiveFailures_ = 0;
        if (!healthSaysReading_ && health_) {
            health_->reading(deviceName_);
            healthSaysReading_ = true;
        }
        if (baselinePending_) {
            baselinePending_ = false;
            monitorBaseline(state_, *status, device_->edgeCounts(), store_);
        } else {
            Clock* const recorded = device_->readClock();
            monitorStepCounted(state_, *status, device_->edgeCounts(), store_, recorded ? *recorded : *clock_,
                               injectorNotice_);
        }
    } else {
        ++consecutiveFailures_;
        // One failed read can be a moment's trouble; a few in a row are a port that is not read.
        if (consecutiveFailures_ == kFailuresBeforePause && health_) {
            const std::string why = device_->failure();
            health_->readsFailing(deviceName_, why.empty() ? "its status reads fail" : why);
            healthSaysReading_ = false;
        }
    }
    if (consecutiveFailures_ >= kFailuresBeforePause || failedWaits_ >= kFailuresBeforePause)
        pause_(kFailurePause);
    if (consecutiveFailures_ >= kFailuresBeforeReopen)
        reopen();
}

void MonitorLoop::runForever()
{
    for (;;)
        pass();
}

void MonitorLoop::reopen()
{
    // Close first: the old handle still holds the device exclusively.
    device_.reset();
    std::string failure = "nothing opens under that name";
    if (opener_)
        device_ = opener_->openExplained(deviceName_, failure);
    if (!device_) {
        if (health_)
            health_->noDevice(deviceName_, failure);
        healthSaysReading_ = false;
        return;
    }
    if (identity_.empty()) {
        identity_ = device_->identity();
    } else if (device_->identity() != identity_) {
        // Another device took the name (a different adapter, a new pseudo-terminal): it is not
        // ours to hold, and its pulses are not this car's.
        if (health_)
            health_->noDevice(deviceName_, "another device (" + device_->identity() + ") took the name");
        healthSaysReading_ = false;
        device_.reset();
        return;
    }
    device_->setWaitMask(ModemLine::Cts | ModemLine::Dsr);
    consecutiveFailures_ = 0;
    failedWaits_ = 0;
    baselinePending_ = true;
}

struct TMyThread::Gate {
    std::atomic<MonitorLoop*> body{nullptr};
};

TMyThread::TMyThread(Scheduling scheduling) : gate_(std::make_shared<Gate>())
{
    std::thread thread(&TMyThread::Execute, gate_);
    // Asked from here rather than by the thread itself so the outcome is there when the
    // constructor returns; the policy is the target thread's, not this one's.
    if (scheduling == Scheduling::Realtime)
        realtime_ = requestRealtimeScheduling(thread.native_handle());
    // Named only once its policy is set: whoever finds the thread by its name (the service tool's
    // status) then reads the policy it keeps, never the one it starts with.
    nameThread(thread.native_handle(), "varnok-monitor");
    thread.detach();
}

TMyThread::~TMyThread() = default;

void TMyThread::Execute(std::shared_ptr<Gate> gate)
{
    MonitorLoop* body = nullptr;
    while ((body = gate->body.load(std::memory_order_acquire)) == nullptr)
        gate->body.wait(nullptr, std::memory_order_acquire);
    body->runForever();
}

bool TMyThread::Resume(std::unique_ptr<MonitorLoop> body)
{
    MonitorLoop* expected = nullptr;
    // Release: the calibration, counter frequency and device written before the resume are
    // visible to the thread when it starts.
    if (!gate_->body.compare_exchange_strong(expected, body.get(), std::memory_order_release,
                                             std::memory_order_relaxed))
        return false;
    body.release();  // from here on the thread owns it, for the life of the process
    gate_->body.notify_one();
    return true;
}

bool TMyThread::resumed() const
{
    return gate_->body.load(std::memory_order_acquire) != nullptr;
}

TMyThread& monitorThread()
{
    static TMyThread thread(TMyThread::Scheduling::Realtime);
    // Once per process, for whoever reads the log: the program runs on either way.
    static const bool said = [] {
        const RealtimeState& state = thread.realtimeState();
        if (state.outcome == RealtimeState::Outcome::Refused)
            std::fprintf(stderr, "varnok: the monitor thread runs at normal priority: %s\n", state.reason.c_str());
        return true;
    }();
    (void)said;
    return thread;
}

const RealtimeState& realtimeState()
{
    return monitorThread().realtimeState();
}

SerialLineMonitor::SerialLineMonitor(MeasurementStore& store, std::shared_ptr<Clock> clock,
                                     std::shared_ptr<LineDeviceOpener> opener, TMyThread& thread)
    : store_(store), clock_(std::move(clock)), opener_(std::move(opener)), thread_(thread)
{
}

void SerialLineMonitor::setInjectorNotice(std::function<void()> notice)
{
    injectorNotice_ = std::move(notice);
}

bool SerialLineMonitor::OpenPort(const std::string& name)
{
    if (portOpen_)
        return true;
    portName_ = name;
    std::string failure = "no device name";
    std::unique_ptr<LineDevice> device = name.empty() ? nullptr : opener_->openExplained(name, failure);
    if (!device) {
        health_->noDevice(name, failure);
        return false;
    }
    device->setWaitMask(ModemLine::Cts | ModemLine::Dsr);
    refreshCounterFrequency();
    portOpen_ = true;
    // Open counts as read until a read says otherwise: a quiet line on a parked car is no fault.
    health_->reading(name);
    auto loop = std::make_unique<MonitorLoop>(store_, clock_, opener_, name, std::move(device), injectorNotice_);
    loop->setHealth(health_);
    thread_.Resume(std::move(loop));
    return true;
}

bool SerialLineMonitor::retryOpen()
{
    if (portOpen_ || !portName_ || portName_->empty())
        return portOpen_;
    return OpenPort(*portName_);
}

void SerialLineMonitor::refreshCounterFrequency()
{
    store_.counterFrequency.store(clock_->counterFrequency());
}

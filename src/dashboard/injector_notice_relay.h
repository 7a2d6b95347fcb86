#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <QObject>

// Carries the monitor thread's notice after each injector closing to the UI thread.
//
// The monitor thread calls post() and never waits: it marks the notice and queues a call only when
// none is queued or being held. On the UI thread the call runs `show`, which shows the latest open
// time. Shows are at least one quiet period apart: a notice that comes sooner after the last show
// is held, merged with any that follow, and shown when the period is over; while closings keep
// coming the relay stays held from one period's end to the next, so the monitor queues no call at
// all. So a notice that follows the last show by a period or more is shown at once, exactly as it
// comes, an engine running faster than one closing a period wakes the UI thread once a period
// instead of once or twice an injection, and the last closing is always shown.
//
// Create it on the UI thread. The monitor keeps it alive (through a shared pointer) for as long as
// it may still post; `show` is cleared when the window goes.
class InjectorNoticeRelay : public std::enable_shared_from_this<InjectorNoticeRelay> {
public:
    static constexpr std::chrono::milliseconds kQuietPeriod{100};

    explicit InjectorNoticeRelay(std::chrono::milliseconds quietPeriod = kQuietPeriod);

    // UI thread: what a notice runs; empty to drop notices from now on.
    void setShow(std::function<void()> show);

    // Monitor thread (or any thread): a closing has stored a new open time.
    void post();

private:
    void deliver();
    void holdFor(std::chrono::milliseconds duration);
    void periodEnd();
    void showNow();
    void release();

    using Clock = std::chrono::steady_clock;

    QObject context_;  // lives on the UI thread: queued calls and the quiet timer run there
    const std::chrono::milliseconds quietPeriod_;
    std::function<void()> show_;         // UI thread only
    Clock::time_point lastShow_{};       // UI thread only
    std::atomic<bool> held_{false};      // a call is queued, or a quiet period runs
    std::atomic<bool> fresh_{false};     // a closing came since the last show
};

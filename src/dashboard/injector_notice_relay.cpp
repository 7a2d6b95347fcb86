#include "dashboard/injector_notice_relay.h"

#include <utility>

#include <QTimer>

InjectorNoticeRelay::InjectorNoticeRelay(std::chrono::milliseconds quietPeriod) : quietPeriod_(quietPeriod) {}

void InjectorNoticeRelay::setShow(std::function<void()> show)
{
    show_ = std::move(show);
}

void InjectorNoticeRelay::post()
{
    // The open time is stored before this flag is set, so whoever clears the flag and then reads
    // the open time sees this closing's value or a later one.
    fresh_.store(true);
    if (held_.exchange(true))
        return;  // a queued call or the running period will show it
    QMetaObject::invokeMethod(
        &context_, [self = shared_from_this()] { self->deliver(); }, Qt::QueuedConnection);
}

void InjectorNoticeRelay::deliver()
{
    const auto since = Clock::now() - lastShow_;
    if (since < quietPeriod_) {
        // Too soon after the last show: hold this notice, and any that follow, to the period's end.
        holdFor(std::chrono::ceil<std::chrono::milliseconds>(quietPeriod_ - since));
        return;
    }
    showNow();
    release();
}

void InjectorNoticeRelay::holdFor(std::chrono::milliseconds duration)
{
    QTimer::singleShot(duration, Qt::PreciseTimer, &context_, [self = shared_from_this()] { self->periodEnd(); });
}

void InjectorNoticeRelay::periodEnd()
{
    if (fresh_.load()) {
        // Closings keep coming within a period of each other: show the latest and go on holding
        // for one more period, so that the monitor's next notices need no call of their own.
        showNow();
        holdFor(quietPeriod_);
        return;
    }
    release();
}

void InjectorNoticeRelay::showNow()
{
    // An exchange, not a store: its acquire half keeps the open time's read below from being done
    // before the flag is cleared (store-then-load may be reordered on ARM even for seq_cst), which
    // could show the previous closing while clearing the flag of this one for good.
    fresh_.exchange(false, std::memory_order_acq_rel);
    lastShow_ = Clock::now();
    if (show_)
        show_();
}

void InjectorNoticeRelay::release()
{
    held_.store(false);
    // A closing since the last look saw the relay still held and queued nothing: take it here.
    // (Both flags use sequentially consistent order.)
    if (fresh_.load() && !held_.exchange(true))
        deliver();
}

// The injector notice relay: notices from another thread reach the UI thread, the last one is
// always shown, a running engine's notices merge, and a notice after a quiet spell is not held.
// What is judged holds on a busy machine too: shows never closer than a period (a late UI thread
// only spaces them more), and queued calls against the pauses the monitor thread itself measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>

#include "dashboard/injector_notice_relay.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Shown {
    std::atomic<int> stored{0};  // what the monitor thread stored before each notice
    int last = -1;               // what the UI thread saw at its latest show
    int shows = 0;
    std::vector<Clock::time_point> at;  // when each show ran

    Clock::duration shortestGap() const
    {
        Clock::duration shortest = Clock::duration::max();
        for (size_t i = 1; i < at.size(); ++i)
            shortest = std::min(shortest, at[i] - at[i - 1]);
        return shortest;
    }
};

// The timer that ends a period fires on whole milliseconds.
constexpr auto kTimerSlack = 1ms;

std::shared_ptr<InjectorNoticeRelay> relayShowing(Shown& shown, std::chrono::milliseconds quiet)
{
    auto relay = std::make_shared<InjectorNoticeRelay>(quiet);
    relay->setShow([&shown] {
        shown.last = shown.stored.load();
        ++shown.shows;
        shown.at.push_back(Clock::now());
    });
    return relay;
}

}  // namespace

TEST(InjectorNoticeRelay, ABurstFromTheMonitorThreadMergesAndEndsOnTheLastValue)
{
    Shown shown;
    auto relay = relayShowing(shown, 20ms);
    constexpr int kNotices = 20'000;
    std::thread monitor([&] {
        for (int i = 1; i <= kNotices; ++i) {
            shown.stored.store(i);
            relay->post();
            if (i % 100 == 0)
                std::this_thread::sleep_for(1ms);  // a busy engine: a few hundred ms of closings
        }
    });
    const bool lastShown = QTest::qWaitFor([&] { return shown.last == kNotices; }, 10'000);
    monitor.join();
    ASSERT_TRUE(lastShown) << "last shown " << shown.last;
    // At most one show a quiet period: the first needs no wait, each further one waits a period.
    EXPECT_GE(shown.shortestGap(), 20ms - kTimerSlack) << shown.shows << " shows";
    EXPECT_LT(shown.shows, kNotices / 10);
    // The relay settles: nothing more is shown once the notices have stopped.
    const int settled = shown.shows;
    QTest::qWait(100);
    EXPECT_EQ(shown.shows, settled);
}

TEST(InjectorNoticeRelay, ANoticeAfterAQuietSpellIsShownAtOnceAndOneInsideThePeriodAtItsEnd)
{
    Shown shown;
    auto relay = relayShowing(shown, 2s);
    shown.stored.store(1);
    relay->post();
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.shows, 1);  // no timer ran: the queued call alone showed it
    EXPECT_EQ(shown.last, 1);

    shown.stored.store(2);
    relay->post();
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.last, 1) << "a notice inside the quiet period waits for its end";
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown.last == 2; }, 5'000));
    EXPECT_EQ(shown.shows, 2);

    // Once a whole period has passed without a notice (after the one more period a held show
    // holds for), the next is shown at once again.
    QTest::qWait(2'500);
    shown.stored.store(3);
    relay->post();
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.last, 3);
    EXPECT_EQ(shown.shows, 3);
}

namespace {

// Counts the queued calls the UI thread receives.
class QueuedCallCounter : public QObject {
public:
    std::atomic<int> calls{0};

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall)
            ++calls;
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

TEST(InjectorNoticeRelay, AnEngineFasterThanOneClosingAPeriodQueuesNoCallPerClosing)
{
    constexpr auto kPeriod = 100ms;
    Shown shown;
    auto relay = relayShowing(shown, kPeriod);
    QueuedCallCounter counter;
    QCoreApplication::instance()->installEventFilter(&counter);
    constexpr int kNotices = 60;  // one every 20 ms: 3000 rpm, for 1.2 s
    std::atomic<bool> done{false};
    // Gaps between two notices that may have lasted most of a period: a busy machine can hold the
    // monitor thread that long, and then the relay rightly lets go. Each post happened between the
    // readings before and after it, so a gap is at most from one's "before" to the next's "after".
    int pauses = 0;
    std::thread monitor([&] {
        Clock::time_point previous{};
        for (int i = 1; i <= kNotices; ++i) {
            shown.stored.store(i);
            const auto before = Clock::now();
            relay->post();
            if (i > 1 && Clock::now() - previous >= kPeriod * 9 / 10)
                ++pauses;
            previous = before;
            std::this_thread::sleep_for(20ms);
        }
        done = true;
    });
    const bool lastShown = QTest::qWaitFor([&] { return done && shown.last == kNotices; }, 10'000);
    monitor.join();
    QCoreApplication::instance()->removeEventFilter(&counter);
    ASSERT_TRUE(lastShown) << "last shown " << shown.last;
    // The first notice queues a call (shown at once) and the second one more (held to the period's
    // end); from then on each period's end shows the latest and holds on, so no closing queues a
    // call. Only a pause of the monitor lets the relay go, and the next two notices queue again.
    EXPECT_LE(counter.calls.load(), 2 + 2 * pauses)
        << "queued calls for " << kNotices << " closings, with " << pauses << " pauses of the monitor thread";
    // However late the UI thread runs, shows stay at least a period apart.
    EXPECT_GE(shown.shortestGap(), kPeriod - kTimerSlack) << shown.shows << " shows";
}

TEST(InjectorNoticeRelay, NoticesAfterTheWindowHasGoneRunNothing)
{
    Shown shown;
    auto relay = relayShowing(shown, 10ms);
    relay->setShow({});
    std::thread monitor([&] {
        for (int i = 0; i < 100; ++i)
            relay->post();
    });
    monitor.join();
    QTest::qWait(50);
    EXPECT_EQ(shown.shows, 0);
}

// The injector notice relay: notices from another thread reach the UI thread, the last one is
// always shown, a running engine's notices merge, and a notice after a quiet spell is not held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>

#include "dashboard/injector_notice_relay.h"

using namespace std::chrono_literals;

namespace {

struct Shown {
    std::atomic<int> stored{0};  // what the monitor thread stored before each notice
    int last = -1;               // what the UI thread saw at its latest show
    int shows = 0;
};

std::shared_ptr<InjectorNoticeRelay> relayShowing(Shown& shown, std::chrono::milliseconds quiet)
{
    auto relay = std::make_shared<InjectorNoticeRelay>(quiet);
    relay->setShow([&shown] {
        shown.last = shown.stored.load();
        ++shown.shows;
    });
    return relay;
}

}  // namespace

TEST(InjectorNoticeRelay, ABurstFromTheMonitorThreadMergesAndEndsOnTheLastValue)
{
    Shown shown;
    auto relay = relayShowing(shown, 20ms);
    constexpr int kNotices = 20'000;
    const auto start = std::chrono::steady_clock::now();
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
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(lastShown) << "last shown " << shown.last;
    // At most one show a quiet period, plus the first one that needs no wait.
    EXPECT_LE(shown.shows, 2 + elapsed / 20ms) << "after " << (elapsed / 1ms) << " ms";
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
    Shown shown;
    auto relay = relayShowing(shown, 100ms);
    QueuedCallCounter counter;
    QCoreApplication::instance()->installEventFilter(&counter);
    constexpr int kNotices = 60;  // one every 20 ms: 3000 rpm, for 1.2 s
    std::atomic<bool> done{false};
    std::thread monitor([&] {
        for (int i = 1; i <= kNotices; ++i) {
            shown.stored.store(i);
            relay->post();
            std::this_thread::sleep_for(20ms);
        }
        done = true;
    });
    const bool lastShown = QTest::qWaitFor([&] { return done && shown.last == kNotices; }, 10'000);
    monitor.join();
    QCoreApplication::instance()->removeEventFilter(&counter);
    ASSERT_TRUE(lastShown) << "last shown " << shown.last;
    // The first notice queues a call and the second one more; from then on the period's end shows
    // them. Allow a few more for a monitor thread the machine held up for a whole period.
    EXPECT_LE(counter.calls.load(), 6) << "queued calls for " << kNotices << " closings";
    EXPECT_LE(shown.shows, 16);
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

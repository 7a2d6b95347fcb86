// The last words to the service manager on a link of the test's own, with a clock that moves only
// as the waits use it: however slowly the manager reads, all the waits together stay inside the
// end's budget, and each word still gets its turn.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/service_notify.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kBudget{3000};
constexpr milliseconds kNever{-1};

// A manager as slow as the case says: room in its queue `roomAfter` after each send starts to
// wait for it, its answer to the barrier `answerAfter` after the barrier went in (kNever: never).
struct Manager {
    milliseconds roomAfter;
    milliseconds answerAfter;
};

class SlowManagerLink : public ServiceManagerLink {
public:
    explicit SlowManagerLink(Manager manager) : manager_(manager) {}

    milliseconds now() override { return clock; }
    int send(const char* state, milliseconds roomWait) override
    {
        roomWaits.push_back(roomWait);
        if (!waitFor(manager_.roomAfter, roomWait))
            return EAGAIN;
        taken.push_back(state);
        return 0;
    }
    int sendBarrier(milliseconds roomWait) override { return send("BARRIER=1", roomWait); }
    int awaitBarrier(milliseconds wait) override
    {
        answerWait = wait;
        return waitFor(manager_.answerAfter, wait) ? 0 : ETIMEDOUT;
    }

    milliseconds clock{1'000'000};
    std::vector<std::string> taken;  // what went into the manager's queue, in order
    std::vector<milliseconds> roomWaits;
    milliseconds answerWait{-1};

private:
    // The clock moves on by what the wait used: until the event, or all it was given.
    bool waitFor(milliseconds event, milliseconds given)
    {
        EXPECT_GE(given.count(), 0);
        const bool comes = event != kNever && event <= given;
        clock += comes ? event : given;
        return comes;
    }
    Manager manager_;
};

struct EndCase {
    const char* what;
    Manager manager;
    bool readySaid;
    std::vector<std::string> taken;
    bool confirmed;
};

TEST(LastWords, AllTheirWaitsTogetherStayInsideTheBudget)
{
    const std::vector<std::string> all = {"READY=1", "STOPPING=1", "BARRIER=1"};
    const std::vector<std::string> afterReady = {"STOPPING=1", "BARRIER=1"};
    const EndCase cases[] = {
        {"a manager that reads at once, before READY", {milliseconds{0}, milliseconds{0}}, false, all, true},
        {"a manager that reads at once, READY said at the first frame", {milliseconds{0}, milliseconds{0}}, true,
         afterReady, true},
        {"a queue that stays full", {kNever, kNever}, false, {}, false},
        {"room, the barrier never answered", {milliseconds{0}, kNever}, true, afterReady, false},
        {"room after 0.9 s for each word, the barrier never answered", {milliseconds{900}, kNever}, false, all, false},
        {"room after 0.9 s for each word, the answer 1 s after the barrier", {milliseconds{900}, milliseconds{1000}},
         false, all, false},
        {"room at once, the answer 2.5 s after the barrier", {milliseconds{0}, milliseconds{2500}}, false, all, true},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.what);
        SlowManagerLink link(c.manager);
        const milliseconds start = link.clock;
        const std::string problems = sayEnd(link, c.readySaid, kBudget);
        EXPECT_LE((link.clock - start).count(), kBudget.count()) << "the waits outlast the budget";
        EXPECT_EQ(link.taken, c.taken);
        EXPECT_EQ(problems.empty(), c.confirmed) << problems;
        // Each word was tried, and none waited longer for room than a second.
        EXPECT_EQ(link.roomWaits.size(), c.readySaid ? 2u : 3u);
        for (const milliseconds wait : link.roomWaits)
            EXPECT_LE(wait.count(), 1000);
    }
}

// The barrier's answer may take all that is left, not a fixed share: a manager that answers late
// but in time is waited for.
TEST(LastWords, TheBarriersAnswerGetsWhatTheSendsLeft)
{
    SlowManagerLink link({milliseconds{400}, kNever});
    sayEnd(link, false, kBudget);
    EXPECT_EQ(link.answerWait.count(), kBudget.count() - 3 * 400);
}

}  // namespace

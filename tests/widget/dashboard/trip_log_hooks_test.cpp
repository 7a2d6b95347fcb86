// The dashboard's two rows of the trip log: a reset-all logs the totals it clears, the exit picture
// the totals it saved. Touched on the real window, read back from the file.
#include "form_fixture.h"

#include "settings/trip_log.h"

namespace {

using formtest::FormTest;

TEST_F(FormTest, ResetAllAndExitEachAppendOneTripLogRow)
{
    start();
    ASSERT_TRUE(reported.empty()) << reported.front();
    const std::string log = dir.file(kTripLogName);
    EXPECT_TRUE(readTripLog(log).empty());

    child<QAbstractButton>("Image1")->click();
    auto rows = readTripLog(log);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].event, "reset");
    EXPECT_EQ(rows[0].dist, 1500) << "the row keeps what the reset cleared";
    EXPECT_EQ(rows[0].impulsSpeed, 3829);
    EXPECT_EQ(rows[0].tim, 101.75);
    EXPECT_EQ(store.speedPulseTotal.load(), 0);

    store.speedPulseTotal.store(12);
    child<QAbstractButton>("Image2")->click();
    rows = readTripLog(log);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].event, "exit");
    EXPECT_EQ(rows[1].impulsSpeed, 12);
    EXPECT_NE(formtest::readFile(settingsPath()).find("impuls_speed=12"), std::string::npos);
    EXPECT_EQ(rows[1].kDist, static_cast<double>(0.39174208f));
}

TEST_F(FormTest, EachSingleResetLogsTheTotalItClears)
{
    start();
    ASSERT_TRUE(reported.empty()) << reported.front();
    const std::string log = dir.file(kTripLogName);
    // Button1 is the second RESET of the pulses.
    const struct {
        const char* button;
        const char* event;
    } resets[] = {{"Button4", "reset-injector"}, {"Button5", "reset-pulses"}, {"Button1", "reset-pulses"}};
    std::size_t rows = 0;
    for (const auto& r : resets) {
        SCOPED_TRACE(r.button);
        store.injectorSecondsTotal.store(101.75);
        store.speedPulseTotal.store(3829);
        child<QAbstractButton>(r.button)->click();
        const auto read = readTripLog(log);
        ASSERT_EQ(read.size(), ++rows);
        EXPECT_EQ(read.back().event, r.event);
        EXPECT_EQ(read.back().tim, 101.75) << "the row keeps what the reset cleared";
        EXPECT_EQ(read.back().impulsSpeed, 3829);
        EXPECT_TRUE(isResetEvent(read.back().event));
    }
    EXPECT_EQ(store.speedPulseTotal.load(), 0);
}

}  // namespace

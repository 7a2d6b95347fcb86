// The dashboard's two rows of the trip log: a reset-all logs the totals it clears, the exit picture
// the totals it saved. Touched on the real window, read back from the file.
#include "form_fixture.h"

#include <QTimer>

#include "acquisition/line_device.h"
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
    EXPECT_EQ(rows[1].kDist, 0.39174208) << "the decimal of the file, not the float's binary tail";
}

// The value of `key` in the file's text, e.g. "impuls_speed" -> "3832".
std::string fileValue(const std::string& text, const std::string& key)
{
    const std::size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos)
        return "(no " + key + ")";
    const std::size_t from = at + key.size() + 2;
    std::string value = text.substr(from, text.find('\n', from) - from);
    if (!value.empty() && value.back() == '\r')
        value.pop_back();
    return value;
}

TEST_F(FormTest, TheExitRowHoldsWhatTheExitSavedWhilePulsesComeDuringTheExit)
{
    auto script = std::make_shared<LineScript>();
    opener->add("/dev/varnok-test-port", script);
    startDate = 46371.0 + 22.0 / 24;  // at night the exit starts the day tone tool after its save
    start();
    ASSERT_TRUE(reported.empty()) << reported.front();
    ASSERT_TRUE(formtest::applyLines(*script, 0));  // the first read: the lines as they are
    ASSERT_TRUE(formtest::applyLines(*script, ModemLine::Cts));
    ASSERT_TRUE(formtest::applyLines(*script, 0));
    // The car rolls on while the exit writes the file: three pulses after the save, before the row.
    launcher.onLaunch = [&] {
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(formtest::applyLines(*script, ModemLine::Cts));
            ASSERT_TRUE(formtest::applyLines(*script, 0));
        }
    };
    child<QAbstractButton>("Image2")->click();
    ASSERT_EQ(launcher.launched.back(), dir.file("DAYTONE.exe"));
    ASSERT_EQ(store.speedPulseTotal.load(), 3829 + 1 + 3) << "the pulses came during the exit";

    const std::string saved = formtest::readFile(settingsPath());
    const std::string log = formtest::readFile(dir.file(kTripLogName));
    ASSERT_EQ(readTripLog(dir.file(kTripLogName)).size(), 1u) << log;
    const std::string row = log.substr(log.rfind('\n', log.size() - 2) + 1);
    ASSERT_EQ(row.rfind(",exit,"), row.find(',')) << row;
    // Column by column after the time and the event, the row's text is the file's: the totals
    // saved, and the calibration as written there.
    std::size_t from = row.find(',', row.find(',') + 1) + 1;
    for (const char* column : {"dist", "rashod", "tim", "impuls_speed", "k_dist", "k_rashod"}) {
        const std::size_t end = row.find(',', from);
        EXPECT_EQ(row.substr(from, end - from), fileValue(saved, column)) << column << " in " << row;
        from = end + 1;
    }
    EXPECT_EQ(fileValue(saved, "impuls_speed"), "3830");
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

// A root written under a comma locale, the dashboard under a point one: the start reports the
// first value that does not convert, and the window runs on. Its exit still writes only what it
// read or the driver reset: dist and rashod stay as the file has them, tim is the driver's after
// the RESET, and no row logs the 0 the unread totals count from.
TEST_F(FormTest, TotalsThatDidNotLoadSurviveTheResetsAndTheExit)
{
    const std::string commas =
        "[const]\r\nport=/dev/varnok-test-port\r\nk_rashod=0,02455\r\nk_dist=0,39174208\r\n"
        "[data]\r\ndist=12345,6\r\nrashod=77,5\r\ntim=1234,5\r\nimpuls_speed=3829\r\n";
    start(commas.c_str());
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported.front(), "'0,02455' is not a valid floating point value");
    child<QAbstractButton>("Button4")->click();  // the injector time's RESET
    EXPECT_TRUE(readTripLog(dir.file(kTripLogName)).empty()) << "a row would show dist and rashod as 0";
    EXPECT_EQ(formtest::readFile(settingsPath()), commas) << "a reset writes nothing to the file";

    store.speedPulseTotal.store(3840);
    child<QAbstractButton>("Image2")->click();
    const std::string saved = formtest::readFile(settingsPath());
    EXPECT_EQ(fileValue(saved, "dist"), "12345,6");
    EXPECT_EQ(fileValue(saved, "rashod"), "77,5");
    EXPECT_EQ(fileValue(saved, "tim"), "0") << "reset by the driver";
    EXPECT_EQ(fileValue(saved, "impuls_speed"), "3840");
    EXPECT_TRUE(readTripLog(dir.file(kTripLogName)).empty());
}

// The same root with the park and shutdown saves turned on: the car drives and stands, the system
// ends the dashboard; the file keeps every total as it was.
TEST_F(FormTest, TotalsThatDidNotLoadSurviveTheParkSaveAndATerminationSignal)
{
    const std::string commas =
        "[const]\r\nport=/dev/varnok-test-port\r\nk_rashod=0,02455\r\nk_dist=0,39174208\r\n"
        "park_save=3\r\nterm_save=1\r\n"
        "[data]\r\ndist=12345,6\r\nrashod=77,5\r\ntim=1234,5\r\nimpuls_speed=3829\r\n";
    clock->tick = 1000;
    start(commas.c_str());
    ASSERT_EQ(reported.size(), 1u);
    store.speedPulseTotal.store(3840);
    store.distanceMetres.store(4.3f);
    store.lineEdges.store(store.lineEdges.load() + 22);
    if (QTimer* park = form->findChild<QTimer*>("ParkSaveTimer")) {
        for (const uint32_t tick : {1000u, 2000u, 9000u}) {
            clock->tick = tick;
            QMetaObject::invokeMethod(park, "timeout", Qt::DirectConnection);
        }
    }
    form->terminationSignal();
    const std::string saved = formtest::readFile(settingsPath());
    EXPECT_EQ(fileValue(saved, "dist"), "12345,6");
    EXPECT_EQ(fileValue(saved, "rashod"), "77,5");
    EXPECT_EQ(fileValue(saved, "tim"), "1234,5");
}

}  // namespace

// The trip log on real files: the header on a new file only, rows appended and read back, a row
// torn by a power cut ignored and never glued to the next, numbers with a point in every locale, and
// a log begun before the odometer column kept whole.
#include <gtest/gtest.h>

#include <string>

#include "../../support/temp_files.h"
#include "acquisition/measurement_store.h"
#include "settings/trip_log.h"
#include "text/number_format.h"

namespace {

TripLogRow fill(double tim, double litres, const char* event = TripEvent::FillUp)
{
    TripLogRow row;
    row.time = "2026-12-15T10:00:00+03:00";
    row.event = event;
    row.dist = 1234.5;
    row.rashod = 2.25;
    row.tim = tim;
    row.impulsSpeed = 3151;
    row.kDist = 0.39174208;
    row.kRashod = 0.02455;
    row.litres = litres;
    return row;
}

TEST(TripLog, AppendsUnderOneHeaderAndReadsBack)
{
    testfiles::TempDir dir("varnok-triplog");
    const std::string path = dir.file(kTripLogName);
    appendTripLog(path, fill(0, 26.0));
    TripLogRow second = fill(1000, 12.5, TripEvent::PartialFillUp);
    second.price = 55.9;
    second.odometer = 48210;
    appendTripLog(path, second);

    const std::string bytes = testfiles::readFile(path);
    EXPECT_EQ(bytes,
              "time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price,odometer\n"
              "2026-12-15T10:00:00+03:00,fillup,1234.5,2.25,0,3151,0.39174208,0.02455,26,,\n"
              "2026-12-15T10:00:00+03:00,fillup-partial,1234.5,2.25,1000,3151,0.39174208,0.02455,12.5,55.9,48210\n");
    const auto rows = readTripLog(path);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].event, "fillup-partial");
    EXPECT_EQ(rows[1].tim, 1000);
    EXPECT_EQ(rows[1].litres, 12.5);
    EXPECT_EQ(rows[1].price, 55.9);
    EXPECT_EQ(rows[1].odometer, 48210);
    EXPECT_FALSE(rows[0].price);
    EXPECT_FALSE(rows[0].odometer);
}

// A log the tool wrote before the odometer column: its rows, a torn one among them.
const std::string kOldLog =
    "time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price\n"
    "2026-12-01T10:00:00+03:00,fillup,1000,0.5,20,2553,0.39174208,0.02455,40,55.9\n"
    "2026-12-05T10:00:00+03:00,fil\n"
    "2026-12-09T10:00:00+03:00,reset,9000,1.5,61,22974,0.39174208,0.02455,,\n"
    "2026-12-10T10:00:00+03:00,fillup,500,0.25,10,1276,0.39174208,0.02455,30.5,\n";

TEST(TripLog, ALogWithoutTheOdometerColumnKeepsItsLayoutUntilAReadingComes)
{
    testfiles::TempDir dir("varnok-triplog");
    const std::string path = dir.file(kTripLogName);
    testfiles::writeFile(path, kOldLog);
    ASSERT_EQ(readTripLog(path).size(), 3u);

    // The dashboard's rows and fill-ups without a reading: appended in the old layout.
    TripLogRow exit = fill(12, 0, TripEvent::ExitSave);
    exit.litres.reset();
    appendTripLog(path, exit);
    EXPECT_EQ(testfiles::readFile(path),
              kOldLog + "2026-12-15T10:00:00+03:00,exit,1234.5,2.25,12,3151,0.39174208,0.02455,,\n");

    // The first reading: the file is rewritten once with the column, every row kept.
    TripLogRow reading = fill(100, 20);
    reading.odometer = 48210.5;
    appendTripLog(path, reading);
    EXPECT_EQ(testfiles::readFile(path),
              "time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price,odometer\n"
              "2026-12-01T10:00:00+03:00,fillup,1000,0.5,20,2553,0.39174208,0.02455,40,55.9,\n"
              "2026-12-05T10:00:00+03:00,fil\n"
              "2026-12-09T10:00:00+03:00,reset,9000,1.5,61,22974,0.39174208,0.02455,,,\n"
              "2026-12-10T10:00:00+03:00,fillup,500,0.25,10,1276,0.39174208,0.02455,30.5,,\n"
              "2026-12-15T10:00:00+03:00,exit,1234.5,2.25,12,3151,0.39174208,0.02455,,,\n"
              "2026-12-15T10:00:00+03:00,fillup,1234.5,2.25,100,3151,0.39174208,0.02455,20,,48210.5\n");
    const auto rows = readTripLog(path);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].price, 55.9);
    EXPECT_EQ(rows[2].litres, 30.5);
    EXPECT_EQ(rows[4].odometer, 48210.5);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(rows[i].odometer) << i;
}

TEST(TripLog, AnOldLogTornAtItsEndKeepsTheTornRowUnreadAfterTheRewrite)
{
    testfiles::TempDir dir("varnok-triplog");
    const std::string path = dir.file(kTripLogName);
    // Torn in its last column: all ten fields there, but never ended by a line end.
    testfiles::writeFile(path, kOldLog + "2026-12-14T10:00:00+03:00,fillup,800,0.4,16,2042,0.39174208,0.02455,25,5");
    TripLogRow reading = fill(100, 20);
    reading.odometer = 48210;
    appendTripLog(path, reading);
    const auto rows = readTripLog(path);
    ASSERT_EQ(rows.size(), 4u) << testfiles::readFile(path);
    EXPECT_EQ(rows[3].odometer, 48210);
    EXPECT_EQ(rows[2].time, "2026-12-10T10:00:00+03:00");
}

TEST(TripLog, NumbersKeepThePointUnderACommaLocale)
{
    RegionalSettings comma;
    comma.decimalSeparator = ",";
    setCurrentRegionalSettings(comma);
    TripLogRow row = fill(101.75, 26.5);
    row.price = 55.9;
    row.odometer = 48210.5;
    const std::string line = tripLogLine(row);
    setCurrentRegionalSettings(RegionalSettings{});
    EXPECT_EQ(line, "2026-12-15T10:00:00+03:00,fillup,1234.5,2.25,101.75,3151,0.39174208,0.02455,26.5,55.9,48210.5\n");
}

TEST(TripLog, ATornLastRowIsSkippedAndTheNextStartsOnItsOwnLine)
{
    testfiles::TempDir dir("varnok-triplog");
    const std::string path = dir.file(kTripLogName);
    appendTripLog(path, fill(0, 26.0));
    // A power cut in the middle of the next append.
    testfiles::writeFile(path, testfiles::readFile(path) + "2026-12-15T11:00:00+03:00,fill");
    EXPECT_EQ(readTripLog(path).size(), 1u);
    appendTripLog(path, fill(1000, 26.0));
    const auto rows = readTripLog(path);
    ASSERT_EQ(rows.size(), 2u) << testfiles::readFile(path);
    EXPECT_EQ(rows[1].tim, 1000);
}

TEST(TripLog, ADamagedRowIsNamedAndAMissingLogIsEmpty)
{
    testfiles::TempDir dir("varnok-triplog");
    const std::string path = dir.file(kTripLogName);
    EXPECT_TRUE(readTripLog(path).empty());
    testfiles::writeFile(path, tripLogHeader() + "2026-12-15T10:00:00+03:00,fillup,x,0,0,0,0,0,1,,\n");
    try {
        readTripLog(path);
        FAIL() << "a damaged row was read";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("line 2"), std::string::npos) << error.what();
    }
}

TEST(TripLog, ALogWhoseHeaderIsNotOursIsNeitherReadNorAppendedTo)
{
    testfiles::TempDir dir("varnok-triplog");
    const std::string path = dir.file(kTripLogName);
    const std::string foreign[] = {
        "time;event;dist;rashod;tim;impuls_speed;k_dist;k_rashod;litres;price\n2026-12-15;fillup;0;0;0;0;0;0;1;\n",
        "date,litres,price\n2026-12-15,40,55.9\n",
        "2026-12-15T10:00:00+03:00,fillup,0,0,0,0,0,0,1,\n",  // rows with no header at all
    };
    for (const std::string& bytes : foreign) {
        SCOPED_TRACE(bytes);
        testfiles::writeFile(path, bytes);
        for (const bool append : {false, true}) {
            try {
                append ? (void)appendTripLog(path, fill(10, 26)) : (void)readTripLog(path);
                FAIL() << (append ? "appended to" : "read") << " a log that is not ours";
            } catch (const std::exception& error) {
                EXPECT_NE(std::string(error.what()).find(path + " line 1: not a trip log of varnok"), std::string::npos)
                    << error.what();
            }
        }
        EXPECT_EQ(testfiles::readFile(path), bytes) << "left as it was";
    }
    // Today's header, and the one from before the odometer column, are ours.
    for (const std::string header : {tripLogHeader(), knownTripLogHeaders().front() + "\n"}) {
        testfiles::writeFile(path, header);
        EXPECT_TRUE(readTripLog(path).empty()) << header;
    }
}

TEST(TripLog, TheDashboardHookWritesTheStoreAndNeverThrows)
{
    testfiles::TempDir dir("varnok-triplog");
    MeasurementStore store;
    store.distanceMetres.store(1500.0f);
    store.fuelLitres.store(2.5f);
    store.injectorSecondsTotal.store(101.75);
    store.speedPulseTotal.store(3829);
    logTripEvent(dir.path(), TripEvent::ExitSave, store);
    const auto rows = readTripLog(dir.file(kTripLogName));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].event, "exit");
    EXPECT_EQ(rows[0].dist, 1500);
    EXPECT_EQ(rows[0].rashod, 2.5);
    EXPECT_EQ(rows[0].tim, 101.75);
    EXPECT_EQ(rows[0].impulsSpeed, 3829);
    EXPECT_EQ(rows[0].kRashod, 0.02455);
    EXPECT_NO_THROW(logTripEvent(dir.file("no such folder"), TripEvent::ResetAll, store));
}

}  // namespace

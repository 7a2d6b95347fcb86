// The trip log on real files: the header on a new file only, rows appended and read back, a row
// torn by a power cut ignored and never glued to the next, numbers with a point in every locale, and
// a log begun before the odometer column kept whole. Writers that race in real processes, numbers
// no drive makes, and a log that is no regular file.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <limits>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    for (const std::string& header : {tripLogHeader(), std::string("time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price\n")}) {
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

// ---- Power cuts, racing writers, numbers no drive makes, files that are no log ----

const std::string kHeader = "time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price,odometer\n";
const std::string kWholeRow = "2026-12-15T09:00:00+03:00,fillup,1000,0.5,20,2553,0.39174208,0.02455,40,55.9,\n";

TEST(TripLog, ATornRowIsNeverCompletedByTheNextAppendAndIsNamed)
{
    const struct {
        const char* name;
        std::string before;
        std::size_t rows;        // whole rows read after one more append
        std::vector<int> torn;   // the lines the reader reports torn
    } cases[] = {
        // Every column there, the odometer 120500 cut to 1205: a line end would make it a row.
        {"in its last field", kHeader + kWholeRow + "2026-12-16T09:00:00+03:00,fillup,2000,1,40,5106,0.39174208,0.02455,38,55.9,1205",
         2, {3}},
        {"in its litres", kHeader + kWholeRow + "2026-12-16T09:00:00+03:00,fillup,2000,1,40,5106,0.39174208,0.02455,3", 2, {3}},
        {"in its time", kHeader + kWholeRow + "2026-12-1", 2, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testfiles::TempDir dir("varnok-triplog");
        const std::string path = dir.file(kTripLogName);
        testfiles::writeFile(path, c.before);
        appendTripLog(path, fill(1000, 26.0));
        std::vector<TornTripLogLine> torn;
        const auto rows = readTripLog(path, &torn);
        ASSERT_EQ(rows.size(), c.rows) << testfiles::readFile(path);
        EXPECT_EQ(rows.back().tim, 1000);
        for (const TripLogRow& row : rows)
            EXPECT_NE(row.odometer, 1205) << "the torn odometer was taken for a reading";
        std::vector<int> lines;
        for (const TornTripLogLine& t : torn)
            lines.push_back(t.line);
        EXPECT_EQ(lines, c.torn) << testfiles::readFile(path);
        // The bytes the power cut left are kept for whoever wants to see them.
        EXPECT_NE(testfiles::readFile(path).find(c.before.substr(c.before.rfind('\n') + 1)), std::string::npos);
    }
}

TEST(TripLog, ACrlfLineCutBetweenItsCrAndLfIsWhole)
{
    // An editor saved the log with CRLF line ends; a power cut took only the last LF. Everything of
    // that line was written, its last field ended by the CR: it is a row (or the header), and the
    // next append ends it rather than marking it torn.
    const std::string crlfHeader = kHeader.substr(0, kHeader.size() - 1) + "\r\n";
    const std::string oldHeader = "time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price\r\n";
    const std::string crlfRow = kWholeRow.substr(0, kWholeRow.size() - 1) + "\r\n";
    const std::string oldRow = "2026-12-14T09:00:00+03:00,fillup,900,0.4,18,2300,0.39174208,0.02455,38,55.9\r\n";
    const struct {
        const char* name;
        std::string before;  // the file as the power cut left it
        std::size_t rowsBefore;
        std::vector<double> litresAfter;  // the rows' litres after one more append
    } cases[] = {
        {"a fill-up row", crlfHeader + crlfRow.substr(0, crlfRow.size() - 1), 1, {40, 26}},
        {"the row after a whole one", crlfHeader + crlfRow + crlfRow.substr(0, crlfRow.size() - 1), 2, {40, 40, 26}},
        {"the header", crlfHeader.substr(0, crlfHeader.size() - 1), 0, {26}},
        {"a row under the old header", oldHeader + oldRow.substr(0, oldRow.size() - 1), 1, {38, 26}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testfiles::TempDir dir("varnok-triplog");
        const std::string path = dir.file(kTripLogName);
        testfiles::writeFile(path, c.before);
        std::vector<TornTripLogLine> torn;
        EXPECT_EQ(readTripLog(path, &torn).size(), c.rowsBefore);
        EXPECT_TRUE(torn.empty()) << torn.front().text;
        ASSERT_NO_THROW(appendTripLog(path, fill(1000, 26.0)));
        torn.clear();
        const auto rows = readTripLog(path, &torn);
        std::vector<double> litres;
        for (const TripLogRow& row : rows)
            litres.push_back(row.litres.value_or(-1));
        EXPECT_EQ(litres, c.litresAfter) << testfiles::readFile(path);
        EXPECT_TRUE(torn.empty()) << testfiles::readFile(path);
        EXPECT_EQ(testfiles::readFile(path).find("#torn"), std::string::npos) << testfiles::readFile(path);
    }
    // A row cut before its CR is still torn: the CR is what says the last field is complete.
    testfiles::TempDir dir("varnok-triplog");
    const std::string path = dir.file(kTripLogName);
    testfiles::writeFile(path, crlfHeader + crlfRow.substr(0, crlfRow.size() - 3));
    std::vector<TornTripLogLine> torn;
    EXPECT_TRUE(readTripLog(path, &torn).empty());
    EXPECT_EQ(torn.size(), 1u);
}

TEST(TripLog, ALogHoldingOnlyATornHeaderIsStartedAgain)
{
    testfiles::TempDir dir("varnok-triplog");
    const std::string path = dir.file(kTripLogName);
    for (const std::string& torn : {std::string("time,event,dist,ra"), kHeader.substr(0, kHeader.size() - 1)}) {
        SCOPED_TRACE(torn);
        testfiles::writeFile(path, torn);
        EXPECT_TRUE(readTripLog(path).empty());
        const std::string line = appendTripLog(path, fill(10, 26));
        EXPECT_EQ(testfiles::readFile(path), kHeader + line);
        EXPECT_EQ(readTripLog(path).size(), 1u);
    }
}

TEST(TripLog, AByteOrderMarkIsSkipped)
{
    testfiles::TempDir dir("varnok-triplog");
    const std::string path = dir.file(kTripLogName);
    testfiles::writeFile(path, "\xEF\xBB\xBF" + kHeader + kWholeRow);
    ASSERT_EQ(readTripLog(path).size(), 1u);
    appendTripLog(path, fill(10, 26));
    const auto rows = readTripLog(path);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].tim, 10);
}

TEST(TripLog, NumbersNoDriveMakesAreRefusedNamingTheLine)
{
    // The columns: time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price,odometer
    const struct {
        const char* row;
        const char* says;
    } cases[] = {
        {"2026-12-15T10:00:00+03:00,fillup,1000,0.5,20,2553,0.39174208,0.02455,nan,,", "'nan'"},
        {"2026-12-15T10:00:00+03:00,fillup,1000,0.5,20,2553,0.39174208,0.02455,inf,,", "'inf'"},
        {"2026-12-15T10:00:00+03:00,fillup,1000,0.5,20,2553,0.39174208,0.02455,-4,,", "'-4'"},
        {"2026-12-15T10:00:00+03:00,fillup,1000,0.5,20,2553,0.39174208,0.02455,40,-55.9,", "'-55.9'"},
        {"2026-12-15T10:00:00+03:00,fillup,1000,0.5,20,2553,0.39174208,0.02455,40,,NaN", "'NaN'"},
        {"2026-12-15T10:00:00+03:00,exit,-1000,0.5,20,2553,0.39174208,0.02455,,,", "'-1000'"},
        {"2026-12-15T10:00:00+03:00,exit,1000,0.5,1e999,2553,0.39174208,0.02455,,,", "'1e999'"},
        {"2026-12-15T10:00:00+03:00,exit,1000,0.5,20,1e30,0.39174208,0.02455,,,", "'1e30'"},
        {"2026-12-15T10:00:00+03:00,exit,1000,0.5,20,-3,0.39174208,0.02455,,,", "'-3'"},
        {"2026-12-15T10:00:00+03:00,exit,1000,0.5,20,25.5,0.39174208,0.02455,,,", "'25.5'"},
        {"2026-12-15T10:00:00+03:00,exit,1000,0.5,20,2553,-0.39,0.02455,,,", "'-0.39'"},
        {"2026-12-15T10:00:00+03:00,exit,1000,0.5,20,2553,0.39174208,inf,,,", "'inf'"},
    };
    testfiles::TempDir dir("varnok-triplog");
    const std::string path = dir.file(kTripLogName);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        testfiles::writeFile(path, kHeader + kWholeRow + c.row + "\n");
        try {
            readTripLog(path);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& error) {
            const std::string what = error.what();
            EXPECT_NE(what.find("line 3: "), std::string::npos) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
        }
    }
}

TEST(TripLog, ARowTheReaderWouldRefuseIsNotWritten)
{
    // The dashboard saves whatever a hand-edited settings file gave it; such a row would make the
    // whole log unreadable.
    testfiles::TempDir dir("varnok-triplog");
    const std::string path = dir.file(kTripLogName);
    appendTripLog(path, fill(0, 26.0));
    const std::string before = testfiles::readFile(path);
    TripLogRow negative = fill(-5, 26.0);
    TripLogRow endless = fill(10, 26.0);
    endless.litres = std::numeric_limits<double>::infinity();
    for (const TripLogRow& row : {negative, endless}) {
        try {
            appendTripLog(path, row);
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("is not a number of 0 or more"), std::string::npos)
                << error.what();
        }
    }
    EXPECT_EQ(testfiles::readFile(path), before);
    EXPECT_EQ(readTripLog(path).size(), 1u);
}

// Runs `check` in a child process that may not use more than 256 MiB and is stopped after 5 s:
// "ok", or what went wrong, so that a reader that hangs or grows fails the test instead of the machine.
std::string inChild(const std::function<bool()>& check)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // A sanitizer's shadow memory takes terabytes of address space: there only the time
        // bounds the child, and the Release build checks the memory.
        const rlimit memory{256u << 20, 256u << 20};
        ::setrlimit(RLIMIT_AS, &memory);
#endif
        ::alarm(5);
        bool ok = false;
        try {
            ok = check();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? "ok" : "wrong outcome";
    return WTERMSIG(status) == SIGALRM ? "still running after 5 s" : "killed by signal " + std::to_string(WTERMSIG(status));
}

TEST(TripLog, OnlyARegularFileIsReadOrAppendedTo)
{
    testfiles::TempDir dir("varnok-triplog");
    const std::string path = dir.file(kTripLogName);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string big = dir.file("big");
    testfiles::writeFile(big, kHeader);
    ASSERT_EQ(::truncate(big.c_str(), 80ll << 20), 0);  // sparse: 80 MiB of NULs after the header
    auto says = [](const std::function<void()>& call, const char* text) {
        try {
            call();
        } catch (const std::exception& error) {
            return std::string(error.what()).find(text) != std::string::npos;
        }
        return false;
    };
    for (const auto& [target, text] : {std::pair<std::string, const char*>{"/dev/zero", "not a regular file"},
                                       {"/dev/full", "not a regular file"},
                                       {fifo, "not a regular file"},
                                       {big, "longer than 67108864 bytes"}}) {
        SCOPED_TRACE(target);
        ::unlink(path.c_str());
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        EXPECT_EQ(inChild([&] { return says([&] { readTripLog(path); }, text); }), "ok") << "read";
        EXPECT_EQ(inChild([&] { return says([&] { appendTripLog(path, fill(10, 26)); }, text); }), "ok") << "append";
        // The dashboard's reset and exit go on.
        EXPECT_EQ(inChild([&] {
                      MeasurementStore store;
                      logTripEvent(dir.path(), TripEvent::ResetAll, store);
                      return true;
                  }),
                  "ok")
            << "the dashboard's hook";
    }
    struct stat st {};
    ASSERT_EQ(::stat(big.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 80ll << 20) << "nothing appended to the oversized file";
}

TEST(TripLog, AWriterThatNeverLetsGoDoesNotHoldTheDashboard)
{
    // Another process holds the log's lock and does not finish (a tool stopped in a debugger): the
    // dashboard's reset row gives up, and the reset goes on.
    testfiles::TempDir dir("varnok-triplog");
    const std::string path = dir.file(kTripLogName);
    appendTripLog(path, fill(0, 26.0));
    const std::string before = testfiles::readFile(path);
    int locked[2];
    ASSERT_EQ(::pipe(locked), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        ::flock(fd, LOCK_EX);
        (void)!::write(locked[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(locked[0], &c, 1), 1);
    EXPECT_EQ(inChild([&] {
                  try {
                      appendTripLog(path, fill(10, 26));
                  } catch (const std::exception& error) {
                      return std::string(error.what()).find("held by another writer") != std::string::npos;
                  }
                  return false;
              }),
              "ok");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(locked[0]);
    ::close(locked[1]);
    EXPECT_EQ(testfiles::readFile(path), before);
}

TEST(TripLog, WritersInRacingProcessesLoseNoRow)
{
    // The dashboard's hook appends in a loop while the tool's first odometer reading rewrites a log
    // from before the odometer column; every row of both must be there afterwards.
    testfiles::TempDir dir("varnok-triplog");
    const std::string path = dir.file(kTripLogName);
    const std::string oldHeader = "time,event,dist,rashod,tim,impuls_speed,k_dist,k_rashod,litres,price\n";
    std::string oldRows;
    for (int i = 0; i < 2000; ++i)  // a long log: the rewrite takes a while
        oldRows += "2026-12-01T10:00:00+03:00,exit,1000,0.5,20,2553,0.39174208,0.02455,,\n";
    constexpr int kTries = 20;
    constexpr int kHookRows = 40;
    int lost = 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        testfiles::writeFile(path, oldHeader + oldRows);
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const pid_t hook = ::fork();
        if (hook == 0) {
            ::close(go[1]);
            char c;
            (void)!::read(go[0], &c, 1);
            MeasurementStore store;
            for (int i = 0; i < kHookRows; ++i)
                logTripEvent(dir.path(), TripEvent::ExitSave, store);
            ::_exit(0);
        }
        const pid_t tool = ::fork();
        if (tool == 0) {
            ::close(go[1]);
            char c;
            (void)!::read(go[0], &c, 1);
            TripLogRow reading = fill(100, 20);
            reading.odometer = 1000;
            ::usleep(static_cast<useconds_t>(attempt * 300));  // into the hook's loop, a little later each try
            appendTripLog(path, reading);
            ::_exit(0);
        }
        ::close(go[0]);
        ::close(go[1]);  // both start
        int status = 0;
        ::waitpid(hook, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ::waitpid(tool, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::size_t rows = readTripLog(path).size();
        lost += static_cast<int>(2000 + kHookRows + 1 - rows);
    }
    EXPECT_EQ(lost, 0) << "rows lost over " << kTries << " tries";
}

}  // namespace

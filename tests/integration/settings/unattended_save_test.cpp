// Saving the totals with no driver: the two settings that turn it on, the save itself on a real
// file (never a box, never a new file), and when a standing car is saved.
#include "settings/unattended_save.h"

#include "settings/save_request.h"
#include "settings/settings.h"
#include "settings_test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace settingstest;

TEST(UnattendedSaving, TheSettingsTurnEachSaveOnOnlyWhenTheyAreThere)
{
    struct Case {
        const char* lines;
        uint32_t parkSeconds;
        bool termSave;
    };
    const Case cases[] = {
        {"", 0, false},
        {"park_save=65\n", 65, false},
        {"park_save= 3 \nterm_save=1\n", 3, true},
        {"park_save=\nterm_save=0\n", 0, false},
        {"park_save=0\n", 0, false},
        {"park_save=abc\nterm_save=yes\n", 0, false},  // not whole numbers: off (and said on stderr)
        {"park_save=-5\n", 0, false},
        {"park_save=2.5\n", 0, false},
        {"term_save=2\n", 0, true},
        // The longest wait the millisecond tick can time; one second more would wrap to 704 ms.
        {"park_save=4294967\n", 4294967, false},
        {"park_save=4294968\n", 0, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        writeFile(dir.file("VARNOK.ini"), std::string("[const]\nport=sim\n") + c.lines + "[data]\ndist=5\n");
        const UnattendedSaving saving = readUnattendedSaving(SettingsBatch(dir.file("VARNOK.ini")));
        EXPECT_EQ(saving.parkSaveSeconds, c.parkSeconds);
        EXPECT_EQ(saving.termSave, c.termSave);
    }

    writeFile(dir.file("VARNOK.ini"), "[const]\npark_save=4294968\n");
    testing::internal::CaptureStderr();
    readUnattendedSaving(SettingsBatch(dir.file("VARNOK.ini")));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("park_save=4294968 in " + dir.file("VARNOK.ini") +
                                                          " is more than 4294967 seconds; that saving stays off"),
              std::string::npos);
}

TEST(UnattendedSaving, TheSaveWritesTheFourTotalsAndNothingElseNeverMakingAFile)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    const std::string before = "[const]\r\nport=sim\r\nk_rashod=0.02455\r\n; kept\r\n[data]\r\ndist=1500\r\nrashod=2.5\r\n"
                               "tim=101.75\r\nimpuls_speed=3829\r\nGamma=0\r\nt_day=08:00:00\r\n";
    writeFile(path, before);
    MeasurementStore store;
    store.distanceMetres.store(1600.25f);
    store.fuelLitres.store(2.75f);
    store.injectorSecondsTotal.store(110.5);
    store.speedPulseTotal.store(4085);
    ASSERT_TRUE(saveTotalsUnattended(path, store));
    std::string expected = before;
    for (const auto& [from, to] : {std::pair{"dist=1500", "dist=1600.25"}, {"rashod=2.5", "rashod=2.75"},
                                   {"tim=101.75", "tim=110.5"}, {"impuls_speed=3829", "impuls_speed=4085"}})
        expected.replace(expected.find(from), std::string(from).size(), to);
    EXPECT_EQ(readFile(path), expected);  // Gamma=0 and every other line as they were

    // The file is gone: nothing is made in its place.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_FALSE(saveTotalsUnattended(path, store));
    EXPECT_TRUE(dir.entries().empty());

    // A folder where the file should be cannot be written: false, nothing thrown.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    EXPECT_FALSE(saveTotalsUnattended(path, store));
}

TEST(ParkSave, SavesOnceAfterTheQuietPeriodWhenTheTotalsChanged)
{
    const SavedTotals loaded{2.5f, 1500.0f, 101.75, 3829};
    SavedTotals driven = loaded;
    driven.distanceMetres = 1600.0f;
    driven.speedPulseTotal = 4084;
    struct Look {
        uint32_t now, edges;
        bool drivenTotals;
        bool due;
    };
    const struct {
        const char* name;
        std::vector<Look> looks;
    } cases[] = {
        {"unchanged totals are never saved", {{0, 0, false, false}, {3000, 0, false, false}, {999000, 0, false, false}}},
        {"saved 3 s after the last edge",
         {{0, 0, false, false}, {1000, 5, true, false}, {3999, 5, true, false}, {4000, 5, true, true}}},
        {"an edge starts the wait again",
         {{0, 5, true, false}, {2000, 5, true, false}, {2500, 6, true, false}, {5000, 6, true, false},
          {5500, 6, true, true}}},
        {"across the tick's wrap", {{4294966000u, 1, true, false}, {1704, 1, true, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParkSave park(3, loaded);
        for (const Look& l : c.looks)
            EXPECT_EQ(park.due(l.now, l.edges, l.drivenTotals ? driven : loaded), l.due) << "at " << l.now;
    }

    // After a save the same totals are not saved again; a failed save is tried after another period.
    ParkSave park(3, loaded);
    EXPECT_FALSE(park.due(0, 0, driven));
    ASSERT_TRUE(park.due(3000, 0, driven));
    park.saved(3000, true, driven);
    EXPECT_FALSE(park.due(9000, 0, driven));
    SavedTotals more = driven;
    more.fuelLitres = 3.0f;  // changed without an edge (a reset): saved too
    ASSERT_TRUE(park.due(9000, 0, more));
    park.saved(9000, false, more);
    EXPECT_FALSE(park.due(11999, 0, more));
    EXPECT_TRUE(park.due(12000, 0, more));
    EXPECT_FALSE(ParkSave(0, loaded).due(999999, 0, driven)) << "park_save off";

    // A period beyond the tick's range waits as long as the tick can time, never a wrapped moment.
    ParkSave longest(4294968, loaded);
    EXPECT_FALSE(longest.due(0, 0, driven));
    EXPECT_FALSE(longest.due(704, 0, driven));
    EXPECT_TRUE(longest.due(4294967000u, 0, driven));
}

}  // namespace

// The dashboard's side of the save socket: what one wake-up takes, and what the tool makes of
// what it gets back.
namespace saverequest {

int connectTo(const std::string& folder)
{
    const std::string name = saveRequestAddress(folder);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), length), 0) << std::strerror(errno);
    return fd;
}

std::string answerOn(int fd)
{
    char buffer[128];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace saverequest

TEST(SaveRequests, OneSaveAnswersEveryRequestThatWaits)
{
    TempDir dir;
    std::string error;
    SaveRequestListener listener(dir.path(), &error);
    ASSERT_GE(listener.fd(), 0) << error;
    // As many as the listen backlog holds (8), so one wake-up takes them all.
    for (const int waiting : {1, 8}) {
        std::vector<int> clients;
        for (int i = 0; i < waiting; ++i)
            clients.push_back(saverequest::connectTo(dir.path()));
        int saves = 0;
        EXPECT_EQ(answerSaveRequests(listener.fd(), [&saves] { ++saves; return std::string(kSavedAnswer); }), waiting);
        EXPECT_EQ(saves, 1) << waiting << " waiting";
        for (const int client : clients)
            EXPECT_EQ(saverequest::answerOn(client), "saved\n");
    }
    int saves = 0;
    EXPECT_EQ(answerSaveRequests(listener.fd(), [&saves] { ++saves; return std::string(kSavedAnswer); }), 0);
    EXPECT_EQ(saves, 0) << "no request, no save";
}

// Each connection's line says what it asks; each kind is answered once per wake-up, and a line
// that is none of them is told so without anything being done.
TEST(SaveRequests, EachRequestGetsTheAnswerOfItsKind)
{
    TempDir dir;
    std::string error;
    SaveRequestListener listener(dir.path(), &error);
    ASSERT_GE(listener.fd(), 0) << error;
    const struct {
        const char* line;
        const char* answer;
    } requests[] = {
        {"totals\n", "totals dist=1.5\n"},  {"save\n", "saved\n"},
        {"calibration\n", "calibration taken: k_dist=0.5 k_rashod=0.02\n"},
        {"totals\n", "totals dist=1.5\n"},  {"erase\n", "not understood: erase\n"},
        {"", "saved\n"},  // an older tool sends no line
    };
    std::vector<int> clients;
    for (const auto& r : requests) {
        clients.push_back(saverequest::connectTo(dir.path()));
        ASSERT_EQ(::write(clients.back(), r.line, std::strlen(r.line)), static_cast<ssize_t>(std::strlen(r.line)));
    }
    std::map<DashboardRequest, int> asked;
    EXPECT_EQ(answerRequests(listener.fd(),
                             [&asked](DashboardRequest request) {
                                 ++asked[request];
                                 switch (request) {
                                 case DashboardRequest::Totals:
                                     return std::string("totals dist=1.5");
                                 case DashboardRequest::Calibration:
                                     return std::string("calibration taken: k_dist=0.5 k_rashod=0.02");
                                 default:
                                     return std::string(kSavedAnswer);
                                 }
                             }),
              static_cast<int>(std::size(requests)));
    EXPECT_EQ(asked, (std::map<DashboardRequest, int>{
                         {DashboardRequest::Save, 1}, {DashboardRequest::Totals, 1}, {DashboardRequest::Calibration, 1}}));
    for (std::size_t i = 0; i < clients.size(); ++i)
        EXPECT_EQ(saverequest::answerOn(clients[i]), requests[i].answer) << requests[i].line;
    EXPECT_EQ(totalsOfAnswer("totals rashod=2,5 dist=1.5 impuls_speed=12"),
              (std::vector<std::pair<std::string, std::string>>{{"rashod", "2,5"}, {"dist", "1.5"}, {"impuls_speed", "12"}}));
    EXPECT_TRUE(totalsOfAnswer("saved").empty());
}

TEST(SaveRequests, AnAnswerIsPrintedWithItsControlBytesAndBrokenUtf8Escaped)
{
    const struct {
        const char* raw;
        const char* printed;
    } cases[] = {
        {"not saved: the save failed", "not saved: the save failed"},
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {"a\\b\r\t", "a\\x5cb\\x0d\\x09"},
        {"сохранено", "сохранено"},       // whole UTF-8 passes
        {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},  // a C1 control, even as UTF-8
        {"\x9b\xff\xc3", "\\x9b\\xff\\xc3"},  // no UTF-8 at all, or cut short
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate's encoding
    };
    for (const auto& c : cases)
        EXPECT_EQ(printableAnswer(c.raw), c.printed) << c.raw;
}

/*
 * Drives settings files through LoadSettings, SaveTotals and saveTotalsUnattended on disk, then
 * compares the store, the port, the error text and the file's bytes. A test writes a file, presets
 * the store to numbers the file does not hold, and loads or saves through the fixture's helpers.
 * The calibration and the totals fail separately: a constant that does not convert stops the
 * calibration, while the totals after it are still read one by one. Totals that did not convert
 * are remembered in the store's unreadTotals, which later saves consult, so load, reset and save
 * have to run in that order.
 */
#include "settings/settings.h"
#include "settings/unattended_save.h"

#include "platform/exceptions.h"
#include "settings_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace settingstest;

// The store outlives each load and save within a test, so a table-driven test has to preset it
// again for every case. The dialogs and the process end are fakes that record what was asked of
// them.
class LoadSave : public ::testing::Test {
protected:
    std::string path() const { return dir.file("VARNOK.ini"); }

    // LoadSettings into `store`; returns the conversion error's message, or nothing.
    std::optional<std::string> load(const RegionalSettings& regional = RegionalSettings{})
    {
        // Only conversion errors become a return value. ProcessEndRequested passes through, which
        // is what the missing-file test expects to catch. Because port is assigned from the return
        // value, a load that throws leaves it as it was.
        try {
            port = LoadSettings(store, path(), dialogs, processEnd, regional);
        } catch (const EConvertError& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }

    // Opens, writes and releases in the order the batch needs. With no file there, guardedOpen
    // throws before SaveTotals is reached; if SaveTotals throws, release() is skipped.
    void save(const RegionalSettings& regional = RegionalSettings{})
    {
        SettingsBatch batch = guardedOpen(path(), dialogs, processEnd);
        SaveTotals(batch, store, regional);
        batch.release();
    }

    // Sets the four counted totals and nothing else: unreadTotals keeps the bits the last load
    // left, so calling this does not count as a reset.
    void setTotals(float fuel, float dist, double tim, int32_t pulses)
    {
        store.fuelLitres.store(fuel);
        store.distanceMetres.store(dist);
        store.injectorSecondsTotal.store(tim);
        store.speedPulseTotal.store(pulses);
    }

    TempDir dir;
    MeasurementStore store;
    FakeDialogs dialogs;
    FakeProcessEnd processEnd;
    // A value no test file uses as its port, so an unassigned port can be told from the empty one
    // that a completed load returns when the file has no port line.
    std::string port = "(unset)";
};

// The fake process end throws instead of ending the test program, which makes the state right
// after the box visible. The calibration must still hold its initial values at that point.
TEST_F(LoadSave, MissingFileShowsTheBoxAndEndsTheProcessBeforeAnythingElse)
{
    EXPECT_THROW(load(), ProcessEndRequested);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Файл настроек не найден");
    EXPECT_EQ(dialogs.shown[0].caption, "Ошибка");
    EXPECT_EQ(dialogs.shown[0].icon, MessageIcon::None);
    EXPECT_EQ(processEnd.calls, 1);
    EXPECT_EQ(store.metresPerPulse.load(), 0.39174208f);
    EXPECT_EQ(store.litresPerSecond.load(), 0.02455);

    // The exit-time opening: nothing is written and no file is created.
    setTotals(1, 2, 3, 4);
    EXPECT_THROW(save(), ProcessEndRequested);
    EXPECT_EQ(dialogs.shown.size(), 2u);
    EXPECT_TRUE(dir.entries().empty());
}

// What each file loads and where a conversion error stops the load (the totals are read past
// it, each where it converts). Store values start at recognisable non-initial numbers so that
// "loaded as 0" and "left alone" differ.
TEST_F(LoadSave, LoadOrderValuesAndConversionErrors)
{
    struct Case {
        const char* name;
        std::string file;
        const char* separator;
        // Empty when the load runs to its end; otherwise the text of the first conversion error,
        // even if later values would fail too.
        std::optional<std::string> error;
        const char* port;
        double litresPerSecond;
        // The expected store after the load. L0, M0 or 9 means the value was left alone, 0 means
        // the key was absent from a file whose totals were read. With dist=12.34 under a comma
        // region, dist stays 9 while the absent rashod, tim and impuls_speed become 0.
        float metresPerPulse, dist, fuel;
        double tim;
        int32_t pulses;
    };
    constexpr double L0 = 0.02455;     // initial litresPerSecond
    constexpr float M0 = 0.39174208f;  // initial metresPerPulse
    const Case cases[] = {
        {"full file", golden("full_crlf_1251.ini"), ".", std::nullopt, "/dev/ttyS0", 0.02455, 0.39174208f,
         1000.5f, 0.0f, 0.0, 2552},
        {"no k_rashod", "[const]\nport=COM1\nk_dist=1\n[data]\ndist=5\n", ".",
         "'' is not a valid floating point value", "(unset)", L0, M0, 5, 0, 0, 0},
        {"k_dist does not convert", "[const]\nk_rashod=0.5\nk_dist=abc\n[data]\ndist=5\n", ".",
         "'abc' is not a valid floating point value", "(unset)", 0.5, M0, 5, 0, 0, 0},
        {"impuls_speed=12.0", "[const]\nk_rashod=1\nk_dist=2\n[data]\ndist=3\nrashod=4\ntim=5\nimpuls_speed=12.0\n",
         ".", "'12.0' is not a valid integer value", "(unset)", 1, 2, 3, 4, 5, 9},
        {"impuls_speed=-5", "[const]\nk_rashod=1\nk_dist=2\n[data]\nimpuls_speed= -5 \n", ".", std::nullopt, "", 1,
         2, 0, 0, 0, -5},
        {"point where the region uses a comma",
         "[const]\nk_rashod=0,02\nk_dist=0,5\n[data]\ndist=12.34\n", ",",
         "'12.34' is not a valid floating point value", "(unset)", 0.02, 0.5f, 9, 0, 0, 0},
        {"comma where the region uses a point", "[const]\nk_rashod=0,02\n", ".",
         "'0,02' is not a valid floating point value", "(unset)", L0, M0, 0, 0, 0, 0},
        {"comma region", "[const]\nk_rashod=0,02\nk_dist=0,5\n[data]\ndist=12,34\ntim=1,5e3\n", ",",
         std::nullopt, "", 0.02, 0.5f, 12.34f, 0, 1500, 0},
        {"no data section", golden("no_data_lf.ini"), ".", std::nullopt, "sim", 0.02455, 0.39174208f, 0, 0, 0, 0},
        {"too large for float", "[const]\nk_rashod=1\nk_dist=2\n[data]\ndist=1e39\n", ".",
         "'1e39' is not a valid floating point value", "(unset)", 1, 2, 9, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path(), c.file);
        port = "(unset)";
        store.litresPerSecond.store(L0);
        store.metresPerPulse.store(M0);
        // Nine is neither the 0 of an absent key nor a number any of these files holds. In the
        // impuls_speed=12.0 case the pulses therefore stay at 9, while dist, rashod and tim load
        // as 3, 4 and 5.
        setTotals(9, 9, 9, 9);
        RegionalSettings regional;
        regional.decimalSeparator = c.separator;

        EXPECT_EQ(load(regional), c.error);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(store.litresPerSecond.load(), c.litresPerSecond);
        EXPECT_EQ(store.metresPerPulse.load(), c.metresPerPulse);
        EXPECT_EQ(store.distanceMetres.load(), c.dist);
        EXPECT_EQ(store.fuelLitres.load(), c.fuel);
        EXPECT_EQ(store.injectorSecondsTotal.load(), c.tim);
        EXPECT_EQ(store.speedPulseTotal.load(), c.pulses);
        EXPECT_EQ(readFile(path()), c.file) << "loading never writes";
    }
    // Conversion errors leave by exception alone; the box belongs to the missing file.
    EXPECT_TRUE(dialogs.shown.empty());
}

// A calibration constant with a typo (or none) must not cost the driver's totals: the load
// reports the first error as before, and the next save writes the totals back as they were.
TEST_F(LoadSave, AFailedLoadKeepsTheTotalsTheNextSaveWrites)
{
    // Numbers whose text survives a load and a save unchanged, so the whole file can be compared
    // byte for byte.
    const std::string totals = "[data]\r\ndist=1500\r\nrashod=2.5\r\ntim=101.75\r\nimpuls_speed=3829\r\n";
    const struct {
        const char* name;
        std::string constants;
        const char* error;
    } cases[] = {
        {"no k_rashod", "[const]\r\nport=sim\r\nk_dist=0.39174208\r\n", "'' is not a valid floating point value"},
        {"typo in k_rashod", "[const]\r\nport=sim\r\nk_rashod=0.0245S\r\nk_dist=0.39174208\r\n",
         "'0.0245S' is not a valid floating point value"},
        {"no k_dist", "[const]\r\nport=sim\r\nk_rashod=0.02455\r\n", "'' is not a valid floating point value"},
        {"comma in k_dist", "[const]\r\nport=sim\r\nk_rashod=0.02455\r\nk_dist=0,39\r\n",
         "'0,39' is not a valid floating point value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.constants + totals;
        writeFile(path(), file);
        // Starting from 0 proves that the totals came from the file: had the failed load skipped
        // them, the save would write zeros over 1500, 2.5, 101.75 and 3829.
        setTotals(0, 0, 0, 0);
        EXPECT_EQ(load(), c.error);
        save();
        EXPECT_EQ(readFile(path()), file);
    }
}

// A root written under a comma locale, read under a point one: the totals that do not convert are
// the driver's record all the same. No save writes the 0 the store counts from over them; a reset
// of a total makes it the driver's again, and saves write it from then on.
TEST_F(LoadSave, TotalsThatDidNotLoadAreNeverWritten)
{
    const std::string constants = "[const]\r\nport=sim\r\nk_rashod=0,02455\r\nk_dist=0,39174208\r\n";
    const std::string totals = "[data]\r\ndist=12345,6\r\nrashod=77,5\r\ntim=1234,5\r\nimpuls_speed=31514\r\n";
    const struct {
        const char* name;
        uint8_t reset;  // UnreadTotal bits a reset cleared before the save
        const char* saved;
    } cases[] = {
        {"no reset: only the pulses are written", 0,
         "[data]\r\ndist=12345,6\r\nrashod=77,5\r\ntim=1234,5\r\nimpuls_speed=31526\r\n"},
        {"the injector time reset", UnreadTotal::InjectorTime,
         "[data]\r\ndist=12345,6\r\nrashod=77,5\r\ntim=3.5\r\nimpuls_speed=31526\r\n"},
        {"reset-all", UnreadTotal::All, "[data]\r\ndist=4.5\r\nrashod=0.25\r\ntim=3.5\r\nimpuls_speed=31526\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path(), constants + totals);
        setTotals(9, 9, 9, 9);
        EXPECT_EQ(load(), "'0,02455' is not a valid floating point value");
        // The pulse count is a whole number without a separator, so 31514 loads and its bit stays
        // clear. The three bits must be set afresh by each load, since the previous case may have
        // cleared some of them.
        EXPECT_EQ(store.unreadTotals.load(), UnreadTotal::Distance | UnreadTotal::Fuel | UnreadTotal::InjectorTime);
        // The drive goes on from what did load.
        setTotals(0.25f, 4.5f, 3.5, 31526);
        // Has to come after the load, which sets the bits, and before the save, which skips the
        // totals still marked. With only InjectorTime cleared, tim becomes 3.5 while dist and
        // rashod keep 12345,6 and 77,5.
        markTotalsReset(store, c.reset);
        save();
        EXPECT_EQ(readFile(path()), constants + c.saved);
        // Runs over the file just saved with the same store, so the bytes must not change again.
        EXPECT_TRUE(saveTotalsUnattended(path(), store));
        EXPECT_EQ(readFile(path()), constants + c.saved) << "the park and shutdown saves alike";
    }
}

// Saves without loading first, so nothing is marked unread and all four totals are written. The
// expected files also pin down what surrounds the totals, in a file with a data section and in one
// without.
TEST_F(LoadSave, SaveTotalsGolden)
{
    for (const char* name : {"full_crlf_1251", "no_data_lf"}) {
        SCOPED_TRACE(name);
        writeFile(path(), golden(std::string(name) + ".ini"));
        setTotals(1.5f, 12.34f, 3600.25, -5);
        save();
        EXPECT_EQ(readFile(path()), golden(std::string(name) + ".saved.ini"));
    }
}

// The float nearest to 12.34 is written as 12.3400001525879, fifteen significant digits, which is
// more than a float needs to come back bit for bit. Hence the memcmp rather than a tolerance.
TEST_F(LoadSave, DistanceRoundTripsThroughFifteenDigits)
{
    writeFile(path(), "[const]\nk_rashod=0.02455\nk_dist=0.39174208\n[data]\ndist=12.34\n");
    ASSERT_EQ(load(), std::nullopt);
    save();
    EXPECT_NE(readFile(path()).find("\ndist=12.3400001525879\n"), std::string::npos) << readFile(path());

    // A second, fresh store, so its values can come only from the file just saved.
    MeasurementStore again;
    LoadSettings(again, path(), dialogs, processEnd, RegionalSettings{});
    const float loaded = again.distanceMetres.load();
    const float expected = 12.34f;
    EXPECT_EQ(std::memcmp(&loaded, &expected, sizeof loaded), 0);
    EXPECT_EQ(again.speedPulseTotal.load(), 0);
}

// The file has no totals yet, so the save adds them in the order fuel, distance, injector time,
// pulses. The fractions are exact in binary, which lets the values read back be compared for
// equality.
TEST_F(LoadSave, CommaRegionWritesCommasAndLoadsThemBack)
{
    writeFile(path(), "[const]\nk_rashod=0,02455\nk_dist=0,39174208\n");
    RegionalSettings comma;
    comma.decimalSeparator = ",";
    setTotals(0.5f, 1234.5f, 0.25, 7);
    save(comma);
    EXPECT_NE(readFile(path()).find("rashod=0,5\ndist=1234,5\ntim=0,25\nimpuls_speed=7\n"), std::string::npos)
        << readFile(path());
    MeasurementStore again;
    LoadSettings(again, path(), dialogs, processEnd, comma);
    EXPECT_EQ(again.distanceMetres.load(), 1234.5f);
    EXPECT_EQ(again.injectorSecondsTotal.load(), 0.25);
}

// The batch is opened here rather than through save(), because release() has to be reached after
// the failed write as well. The inner block ends the batch before the file is read back, so
// anything written at its end would show up in the comparison.
TEST_F(LoadSave, ReadOnlyFileStopsTheSaveAtItsFirstWrite)
{
    const std::string bytes = golden("full_crlf_1251.ini");
    writeFile(path(), bytes);
    ASSERT_EQ(::chmod(path().c_str(), 0444), 0);
    setTotals(1, 2, 3, 4);
    {
        SettingsBatch batch = guardedOpen(path(), dialogs, processEnd);
        try {
            SaveTotals(batch, store);
            FAIL() << "the save went through";
        } catch (const EIniFileException& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path());
        }
        batch.release();  // nothing to put on disk
    }
    EXPECT_EQ(readFile(path()), bytes);
    EXPECT_TRUE(dialogs.shown.empty());
}

}  // namespace

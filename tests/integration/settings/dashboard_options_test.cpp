// The settings a driver may add to section const (the fuel price, the hold of the resets), the
// words about a settings file that is not where it was looked for, and a broken section header.
#include "settings/dashboard_options.h"
#include "settings/settings.h"

#include "platform/exceptions.h"
#include "settings_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace settingstest;

constexpr const char* kCalibration = "port=sim\nk_rashod=0.02455\nk_dist=0.39174208\n";

class DriverSettings : public ::testing::Test {
protected:
    std::string path() const { return dir.file("VARNOK.ini"); }

    // Loads a file whose section const holds the calibration and `extra`; returns the conversion
    // error's message, or nothing. What the load said on stderr lands in `said`.
    std::optional<std::string> load(const std::string& extra, const RegionalSettings& regional = RegionalSettings{})
    {
        // The calibration written as the region writes numbers.
        std::string calibration = kCalibration;
        for (char& c : calibration)
            c = c == '.' ? regional.decimalSeparator[0] : c;
        writeFile(path(), "[const]\n" + calibration + extra + "[data]\ndist=1500\nrashod=2" +
                              regional.decimalSeparator + "5\n");
        return loadAsIs(regional);
    }

    std::optional<std::string> loadAsIs(const RegionalSettings& regional = RegionalSettings{})
    {
        std::optional<std::string> error;
        testing::internal::CaptureStderr();
        try {
            port = LoadSettings(store, path(), dialogs, processEnd, regional, nullptr, &options);
        } catch (const EConvertError& e) {
            error = e.what();
        } catch (const ProcessEndRequested&) {
            error = "(ended)";
        }
        said = testing::internal::GetCapturedStderr();
        return error;
    }

    TempDir dir;
    MeasurementStore store;
    FakeDialogs dialogs;
    FakeProcessEnd processEnd;
    DashboardOptions options;
    std::string port, said;
};

TEST_F(DriverSettings, ThePriceIsTheDesignedOneUnlessTheFileNamesAnother)
{
    RegionalSettings comma;
    comma.decimalSeparator = ",";
    struct Case {
        const char* line;
        const RegionalSettings& regional;
        float price;
        bool complains;
    };
    const RegionalSettings point{};
    const Case cases[] = {
        {"", point, 25.0f, false},            // a file without it behaves as designed
        {"price=\n", point, 25.0f, false},    // empty: the same
        {"price=1.5\n", point, 1.5f, false},
        {"price=61,90\n", comma, 61.9f, false},  // the separator k_rashod is written with
        {"price=0\n", point, 0.0f, false},     // the cost figure then stays at 0
        {"price=1,5\n", point, 25.0f, true},   // a comma where the region writes points
        {"price=abc\n", point, 25.0f, true},
        {"price=-3\n", point, 25.0f, true},
        {"price=1e39\n", point, 25.0f, true},  // beyond a float
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        store.pricePerLitre.store(99.0f);  // whatever an earlier load left
        EXPECT_EQ(load(c.line, c.regional), std::nullopt);
        EXPECT_EQ(store.pricePerLitre.load(), c.price);
        EXPECT_EQ(said.find("price=") != std::string::npos, c.complains) << said;
        // A bad price costs nothing else of the load.
        EXPECT_EQ(port, "sim");
        EXPECT_EQ(store.distanceMetres.load(), 1500.0f);
    }
}

TEST_F(DriverSettings, TheHoldIsASecondUnlessTheFileAsksForAnother)
{
    const struct {
        const char* line;
        uint32_t holdMs;
        bool complains;
    } cases[] = {
        {"", 1000, false},
        {"hold_ms=\n", 1000, false},
        {"hold_ms=0\n", 0, false},  // the single touch
        {"hold_ms=600\n", 600, false},
        {"hold_ms=10000\n", 10000, false},
        {"hold_ms=10001\n", 1000, true},
        {"hold_ms=-1\n", 1000, true},
        {"hold_ms=0.5\n", 1000, true},
        {"hold_ms=yes\n", 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        options.holdMs = 12345;
        EXPECT_EQ(load(c.line), std::nullopt);
        EXPECT_EQ(options.holdMs, c.holdMs);
        EXPECT_EQ(said.find("hold_ms=") != std::string::npos, c.complains) << said;
    }
}

// The box keeps its designed words; stderr names the file it looked for.
TEST_F(DriverSettings, AMissingFileIsNamedOnStderr)
{
    EXPECT_EQ(loadAsIs(), "(ended)");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Файл настроек не найден");
    EXPECT_NE(said.find(path()), std::string::npos) << said;
}

// A header left open is reported by its line, ahead of the empty calibration it causes, and the
// totals of a healthy [data] still load.
TEST_F(DriverSettings, ABrokenSectionHeaderIsReportedByItsLine)
{
    const struct {
        const char* what;
        std::string file;
        std::optional<std::string> error;
    } cases[] = {
        {"[const without its bracket", std::string("[const\n") + kCalibration + "[data]\ndist=1500\n", "Line 1"},
        {"after a comment, CRLF", std::string("; car 2\r\n\r\n  [const\r\n") + kCalibration + "[data]\r\ndist=1500\r\n",
         "Line 3"},
        {"[data without its bracket", std::string("[const]\n") + kCalibration + "[data\ndist=1500\n", "Line 5"},
        {"a healthy file behind a byte-order mark", std::string("\xEF\xBB\xBF[const]\n") + kCalibration + "[data]\ndist=1500\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store.distanceMetres.store(0);
        writeFile(path(), c.file);
        const std::optional<std::string> error = loadAsIs();
        if (std::string(c.what) != "[data without its bracket")
            EXPECT_EQ(store.distanceMetres.load(), 1500.0f);
        ASSERT_EQ(error.has_value(), c.error.has_value()) << error.value_or("(none)");
        if (!c.error)
            continue;
        EXPECT_EQ(error->rfind(*c.error + " of " + path() + " ", 0), 0u) << *error;
        EXPECT_NE(error->find("']'"), std::string::npos) << *error;
    }
}

}  // namespace

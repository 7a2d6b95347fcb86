// The 300 ms refresh as texts: the figures' layouts, the cut-not-rounded hundredths with their
// slightly low constants, idle and standstill zeroing, the average and the injector-count bound.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/measurement_store.h"
#include "dashboard/display_refresh.h"
#include "text/number_format.h"

namespace {

// One tick may write a field twice, first the figure and then its zeroed form. The list keeps both
// in order, while the map keeps the text that finally stands on the label.
struct RecordingTarget : DisplayTarget {
    std::vector<std::pair<DisplayField, std::string>> writes;
    std::map<DisplayField, std::string> last;
    void setText(DisplayField field, const std::string& text) override
    {
        writes.emplace_back(field, text);
        last[field] = text;
    }
};

class DisplayRefresh : public ::testing::Test {
protected:
    // The regional settings are shared by the whole process, so each test sets them back to the
    // defaults before any figure is laid out.
    void SetUp() override { setCurrentRegionalSettings(RegionalSettings{}); }

    // A tick in which the engine runs and the car moves, so neither zeroing applies.
    void tickMoving()
    {
        // The tick compares each count with the one remembered at the tick before; one more than
        // remembered is enough to count as movement. The empty callback stands for trip rows that
        // write nothing.
        store.injectorPulseCount.store(store.lastInjectorPulseCount.load() + 1);
        store.speedPulseTotal.store(store.lastSpeedPulseTotal.load() + 1);
        Timer1Timer(store, target, {});
    }

    MeasurementStore store;
    RecordingTarget target;
};

TEST_F(DisplayRefresh, WritesEveryFigureInOrderWithTheTripRowsBeforeTheZeroing)
{
    store.speedPulseTotal.store(5);
    store.lastSpeedPulseTotal.store(5);           // standstill
    store.injectorPulseCount.store(7);
    store.lastInjectorPulseCount.store(7);        // idle
    std::vector<std::pair<DisplayField, std::string>> atTripRows;
    // The callback copies the writes made up to the moment it is called, which pins its place
    // between the figures and the zeroing.
    Timer1Timer(store, target, [&] { atTripRows = target.writes; });

    using F = DisplayField;
    // The first eight are the figures. Idle then rewrites Prm and Label4, standstill rewrites
    // Label12, and the average in Label13 comes last.
    const std::vector<F> expected = {F::Label17, F::Label9, F::Label12, F::Label7, F::Rashod, F::Label6,
                                     F::Label4,  F::Prm,    F::Prm,     F::Label4, F::Label12, F::Label13};
    std::vector<F> order;
    for (const auto& [field, text] : target.writes)
        order.push_back(field);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(atTripRows.size(), 8u);  // the eight figures, before any zeroing
}

struct FigureCase {
    const char* what;
    float distance;
    float fuel;
    DisplayField field;
    const char* text;
};

TEST_F(DisplayRefresh, FiguresAreCutToTheHundredthThenLaidOut)
{
    // The cut happens in hundredths: 1000 m gives just under 100, which is cut to 99 and shown as
    // 0.99. 1234560 m is 1234.56 km, and five significant digits make it 1234.6, padded to
    // 1234.60. As a float 12.34 lies slightly above its decimal value and survives the cut, while
    // 0.01 lies slightly below and falls to 0.
    const FigureCase cases[] = {
        {"an exact 1000 m loses a unit to the low constant", 1000.0f, 0, DisplayField::Label9, "0.99"},
        {"five significant digits", 1234560.0f, 0, DisplayField::Label9, "1234.60"},
        {"no distance", 0.0f, 0, DisplayField::Label9, "0.00"},
        {"fuel in single precision", 0, 12.34f, DisplayField::Rashod, "12.34"},
        {"0.01 l in single precision lies below 0.01", 0, 0.01f, DisplayField::Rashod, "0.00"},
        {"cost cut to the kopeck", 0, 12.34f, DisplayField::Label6, "308.5"},
        {"no cost", 0, 0, DisplayField::Label6, "0"},
    };
    for (const auto& c : cases) {
        store.distanceMetres.store(c.distance);
        store.fuelLitres.store(c.fuel);
        tickMoving();
        EXPECT_EQ(target.last[c.field], c.text) << c.what;
    }
}

TEST_F(DisplayRefresh, AverageConsumptionOnlyAfterAKilometre)
{
    // The average is litres / metres x 100000: 5 / 1001 gives 499.5005, shown as 499.5. The order
    // of the rows matters too: each "---" row follows one that left an average above zero, so it
    // also proves that the stored value is cleared.
    const FigureCase cases[] = {
        {"8 l over 100 km", 100000.0f, 8.0f, DisplayField::Label13, "8"},
        {"5 l over 1001 m", 1001.0f, 5.0f, DisplayField::Label13, "499.5"},
        {"exactly 1000 m is not enough", 1000.0f, 5.0f, DisplayField::Label13, "---"},
        {"1000.5 m is", 1000.5f, 1.0f, DisplayField::Label13, "99.95"},
        {"nothing driven", 0.0f, 0.0f, DisplayField::Label13, "---"},
    };
    for (const auto& c : cases) {
        store.distanceMetres.store(c.distance);
        store.fuelLitres.store(c.fuel);
        tickMoving();
        EXPECT_EQ(target.last[c.field], c.text) << c.what;
        // Wrapped in std::string because == on two char pointers would compare addresses.
        if (std::string(c.text) == "---")
            EXPECT_EQ(store.litresPer100Km.load(), 0.0f) << c.what;
        else
            EXPECT_GT(store.litresPer100Km.load(), 0.0f) << c.what;
    }
}

TEST_F(DisplayRefresh, NoInjectorPulseSinceTheLastTickShowsIdle)
{
    store.engineRpm.store(6000.0f);
    store.fuelFlowLpm.store(1.234f);
    store.injectorPulseCount.store(10);
    // 10 against 9 means a pulse came, so the figures stand. The tick then remembers 10, and the
    // second call finds equal counts and zeroes both the labels and the stored values.
    store.lastInjectorPulseCount.store(9);
    Timer1Timer(store, target, {});
    EXPECT_EQ(target.last[DisplayField::Prm], "6000");
    EXPECT_EQ(target.last[DisplayField::Label4], "1.200");  // the flow's layout keeps two significant digits

    Timer1Timer(store, target, {});  // no pulse in between
    EXPECT_EQ(target.last[DisplayField::Prm], "----");
    EXPECT_EQ(target.last[DisplayField::Label4], "0.000");
    EXPECT_EQ(store.engineRpm.load(), 0.0f);
    EXPECT_EQ(store.fuelFlowLpm.load(), 0.0f);
}

TEST_F(DisplayRefresh, NoSpeedPulseSinceTheLastTickShowsStandstill)
{
    store.speedKmh.store(183);
    store.speedPulseTotal.store(40);
    Timer1Timer(store, target, {});
    EXPECT_EQ(target.last[DisplayField::Label12], "183");
    // Remembering the total is what makes the next tick see a standstill: 40 against 40.
    EXPECT_EQ(store.lastSpeedPulseTotal.load(), 40);

    Timer1Timer(store, target, {});
    EXPECT_EQ(target.last[DisplayField::Label12], "0");
    EXPECT_EQ(store.speedKmh.load(), 0);
}

TEST_F(DisplayRefresh, TheInjectorCountWrapsAfterAMillionWithoutReportingIdle)
{
    store.injectorPulseCount.store(1'000'000);
    Timer1Timer(store, target, {});
    EXPECT_EQ(store.injectorPulseCount.load(), 1'000'000);

    // The bound is exclusive: 1 000 000 stays, 1 000 001 goes back to 0. The remembered count
    // keeps the value from before the wrap; if it were zeroed as well, the next tick would compare
    // 0 with 0 and show idle with the engine running.
    store.injectorPulseCount.store(1'000'001);
    store.engineRpm.store(900.0f);
    Timer1Timer(store, target, {});
    EXPECT_EQ(store.injectorPulseCount.load(), 0);
    EXPECT_EQ(store.lastInjectorPulseCount.load(), 1'000'001);

    // The next tick sees 0 against the remembered 1 000 001: not idle, whether or not a pulse came.
    Timer1Timer(store, target, {});
    EXPECT_EQ(target.last[DisplayField::Prm], "900");
}

TEST_F(DisplayRefresh, TheLatestInjectorOpenTimeHasSixDecimals)
{
    store.lastInjectorSeconds.store(0.003);
    // This text is made straight from the store, without a tick. Six decimals of a second resolve
    // single microseconds.
    EXPECT_EQ(injectorTimeText(store), "0.003000");
}

// The range is judged after the cut, so 2147483647.9 and -2147483648.5 are still inside it.
// INT32_MIN is therefore ambiguous: it is a proper result for the latter and the marker for values
// that do not fit. NaN needs care, since it compares false with both bounds.
TEST(TruncToInt32, CutsTowardZeroAndGivesTheIndefiniteValueOutsideTheRange)
{
    EXPECT_EQ(truncToInt32(99.999L), 99);
    EXPECT_EQ(truncToInt32(-12.99L), -12);
    EXPECT_EQ(truncToInt32(2147483647.9L), 2147483647);
    EXPECT_EQ(truncToInt32(-2147483648.5L), INT32_MIN);
    EXPECT_EQ(truncToInt32(2147483648.0L), INT32_MIN);
    EXPECT_EQ(truncToInt32(std::numeric_limits<long double>::infinity()), INT32_MIN);
    EXPECT_EQ(truncToInt32(std::numeric_limits<long double>::quiet_NaN()), INT32_MIN);
}

}  // namespace

namespace {

// The service tool's live view prints the figures through the same text rules as this tick; a
// distance it rounded (123.46) where the label cuts (123.45) would show the technician two distances.
TEST_F(DisplayRefresh, TheLabelAndTheSharedFigureRuleCutTheDistanceAlike)
{
    store.distanceMetres.store(123456.0f);
    store.fuelLitres.store(12.345f);
    tickMoving();
    EXPECT_EQ(target.last[DisplayField::Label9], "123.45");
    EXPECT_EQ(distanceText(123456.0f), "123.45");
    // These expectations come from the shared functions with the same float inputs, so they check
    // that both paths agree; the distance alone is pinned to a literal.
    EXPECT_EQ(target.last[DisplayField::Rashod], fuelText(12.345f));
    EXPECT_EQ(target.last[DisplayField::Label6], costText(12.345f, store.pricePerLitre.load()));
    EXPECT_EQ(target.last[DisplayField::Label13],
              averageText(123456.0f, averageLitresPer100Km(12.345f, 123456.0f)));
}

}  // namespace

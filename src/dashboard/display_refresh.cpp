#include "dashboard/display_refresh.h"

#include <cmath>

#include "acquisition/measurement_store.h"
#include "text/number_format.h"

namespace {

// The display's decimal constants are the nearest extended values, slightly below the decimal
// ones: an exact 1000 m therefore shows as 0.99 km. Kept on purpose; the figures drivers know
// depend on it.
constexpr long double kThousandth = 0.001L;
constexpr long double kHundredth = 0.01L;

constexpr int32_t kInjectorCountBound = 1'000'000;

}  // namespace

int32_t truncToInt32(long double value)
{
    if (!(value > -2147483649.0L && value < 2147483648.0L))
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

void Timer1Timer(MeasurementStore& store, DisplayTarget& target, const std::function<void()>& tripRows)
{
    // 1-8: every figure, each read from the store when its step runs.
    target.setText(DisplayField::Label17, formatInteger(store.speedPulseTotal.load()));
    target.setText(DisplayField::Label9,
                   formatFixed(truncToInt32(static_cast<long double>(store.distanceMetres.load()) * kThousandth * 100) *
                                   kHundredth,
                               5, 2));
    target.setText(DisplayField::Label12, formatInteger(store.speedKmh.load()));
    target.setText(DisplayField::Label7, formatGeneral(store.injectorSecondsTotal.load(), 15));
    target.setText(DisplayField::Rashod,
                   formatFixed(truncToInt32(static_cast<long double>(store.fuelLitres.load()) * 100) * kHundredth, 4, 2));
    const long double cost =
        truncToInt32(static_cast<long double>(store.fuelLitres.load()) * MeasurementStore::pricePerLitre * 100) *
        kHundredth;
    target.setText(DisplayField::Label6, formatGeneral(static_cast<double>(cost), 15));
    target.setText(DisplayField::Label4,
                   formatFixed(truncToInt32(static_cast<long double>(store.fuelFlowLpm.load()) * 1000) * kThousandth, 1, 3));
    target.setText(DisplayField::Prm, formatGeneral(store.engineRpm.load(), 15));

    // 9: the running trips.
    if (tripRows)
        tripRows();

    // 10: no injector pulse since the last tick: the engine idles (or stands).
    if (store.lastInjectorPulseCount.load() == store.injectorPulseCount.load()) {
        store.engineRpm.store(0.0f);
        store.fuelFlowLpm.store(0.0f);
        target.setText(DisplayField::Prm, "----");
        target.setText(DisplayField::Label4, formatFixed(0, 1, 3));
    }

    // 11: no speed pulse since the last tick: the car stands.
    if (store.speedPulseTotal.load() == store.lastSpeedPulseTotal.load()) {
        store.speedKmh.store(0);
        target.setText(DisplayField::Label12, formatInteger(0));
    }

    // 12: what the next tick compares with.
    store.lastSpeedPulseTotal.store(store.speedPulseTotal.load());
    store.lastInjectorPulseCount.store(store.injectorPulseCount.load());

    // 13: the average is only meaningful once a kilometre has been driven.
    const float distance = store.distanceMetres.load();
    if (distance > 1000) {
        const float average = static_cast<float>(static_cast<long double>(store.fuelLitres.load()) * 100000 /
                                                  static_cast<long double>(distance));
        store.litresPer100Km.store(average);
        const long double shown = truncToInt32(static_cast<long double>(average) * 100) * kHundredth;
        target.setText(DisplayField::Label13, formatGeneral(static_cast<double>(shown), 15));
    } else {
        store.litresPer100Km.store(0.0f);
        target.setText(DisplayField::Label13, "---");
    }

    // 14: keep the injector count bounded. It runs after step 12, so the next tick sees a change
    // and does not report idle for it.
    if (store.injectorPulseCount.load() > kInjectorCountBound)
        store.injectorPulseCount.store(0);
}

std::string injectorTimeText(const MeasurementStore& store)
{
    return formatFixed(store.lastInjectorSeconds.load(), 8, 6);
}

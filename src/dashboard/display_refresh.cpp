#include "dashboard/display_refresh.h"

#include <cmath>

#include "acquisition/measurement_store.h"
#include "text/figure_text.h"

namespace {

constexpr int32_t kInjectorCountBound = 1'000'000;

}  // namespace

void Timer1Timer(MeasurementStore& store, DisplayTarget& target, const std::function<void()>& tripRows)
{
    // 1-8: every figure, each read from the store when its step runs. The texts come from the
    // figure rules the service tool's live view uses too.
    target.setText(DisplayField::Label17, pulseTotalText(store.speedPulseTotal.load()));
    target.setText(DisplayField::Label9, distanceText(store.distanceMetres.load()));
    target.setText(DisplayField::Label12, speedText(store.speedKmh.load()));
    target.setText(DisplayField::Label7, injectorTotalText(store.injectorSecondsTotal.load()));
    target.setText(DisplayField::Rashod, fuelText(store.fuelLitres.load()));
    target.setText(DisplayField::Label6, costText(store.fuelLitres.load(), store.pricePerLitre.load()));
    target.setText(DisplayField::Label4, flowText(store.fuelFlowLpm.load()));
    target.setText(DisplayField::Prm, rpmText(store.engineRpm.load()));

    // 9: the running trips.
    if (tripRows)
        tripRows();

    // 10: no injector pulse since the last tick: the engine idles (or stands).
    if (store.lastInjectorPulseCount.load() == store.injectorPulseCount.load()) {
        store.engineRpm.store(0.0f);
        store.fuelFlowLpm.store(0.0f);
        target.setText(DisplayField::Prm, idleRpmText());
        target.setText(DisplayField::Label4, flowText(0.0f));
    }

    // 11: no speed pulse since the last tick: the car stands.
    if (store.speedPulseTotal.load() == store.lastSpeedPulseTotal.load()) {
        store.speedKmh.store(0);
        target.setText(DisplayField::Label12, speedText(0));
    }

    // 12: what the next tick compares with.
    store.lastSpeedPulseTotal.store(store.speedPulseTotal.load());
    store.lastInjectorPulseCount.store(store.injectorPulseCount.load());

    // 13: the average is only meaningful once a kilometre has been driven.
    const float distance = store.distanceMetres.load();
    const float average = averageLitresPer100Km(store.fuelLitres.load(), distance);
    store.litresPer100Km.store(average);
    target.setText(DisplayField::Label13, averageText(distance, average));

    // 14: keep the injector count bounded. It runs after step 12, so the next tick sees a change
    // and does not report idle for it.
    if (store.injectorPulseCount.load() > kInjectorCountBound)
        store.injectorPulseCount.store(0);
}

std::string injectorTimeText(const MeasurementStore& store)
{
    return injectorTimeText(store.lastInjectorSeconds.load());
}

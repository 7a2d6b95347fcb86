// The 300 ms display refresh: turns the measurement store into the texts of the main gauges and
// service screens, and keeps the bookkeeping the monitor thread leaves to it (idle and standstill
// zeroing, average consumption, the bound on the injector count).
//
// Pure logic over the store: no widgets. Threads: UI thread (the store's values are atomics, so the
// monitor thread may update them while a tick runs).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "text/figure_text.h"

struct MeasurementStore;

// The labels a tick writes, in the order of their first write.
enum class DisplayField {
    Label17,  // speed-sensor pulse total (service)
    Label9,   // distance, km (main)
    Label12,  // road speed, km/h (main)
    Label7,   // injector open-time total, s (service)
    Rashod,   // fuel used, litres (main)
    Label6,   // cost, roubles (service)
    Label4,   // fuel flow, litres per minute (main)
    Prm,      // engine speed (main)
    Label13,  // average consumption, litres per 100 km (service)
};

class DisplayTarget {
public:
    virtual ~DisplayTarget() = default;
    virtual void setText(DisplayField field, const std::string& text) = 0;
};

// One tick (steps 1 to 14). `tripRows` runs between the figures and the idle check (step 9).
void Timer1Timer(MeasurementStore& store, DisplayTarget& target, const std::function<void()>& tripRows);

// The text of the latest injector open time (Label19), e.g. "0.003000".
std::string injectorTimeText(const MeasurementStore& store);

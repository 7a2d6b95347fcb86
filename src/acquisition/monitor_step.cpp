#include "acquisition/monitor_step.h"

#include <cmath>
#include <limits>

#include "acquisition/measurement_store.h"
#include "platform/platform.h"

std::string lineStateWord(uint32_t statusBits)
{
    return {(statusBits & ModemLine::Cts) ? '1' : '0', (statusBits & ModemLine::Dsr) ? '1' : '0',
            (statusBits & ModemLine::Ring) ? '1' : '0', (statusBits & ModemLine::Dcd) ? '1' : '0'};
}

int32_t truncateToInt32(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

namespace {

void speedPulse(MonitorState& state, MeasurementStore& store, Clock& clock)
{
    // Distance follows the total the increment produced, so a reset that lands between the two
    // still gives one pulse's length, never the old distance plus one.
    const int32_t total = store.speedPulseTotal.increment();
    const float metresPerPulse = store.metresPerPulse.load();
    store.distanceMetres.store(static_cast<float>(static_cast<double>(total) * metresPerPulse));

    const int32_t count = store.speedWindowCount.load();
    if (count == 0) {
        state.speedWindowStart = clock.tickMs();
        store.speedWindowCount.store(1);
        return;
    }
    if (!windowElapsed(state.speedWindowStart, clock.tickMs())) {
        store.speedWindowCount.increment();
        return;
    }
    // A closed window counts as exactly one second; the factors go in this order and the result
    // is truncated (10 pulses of 0.39174208 m give 14.10... and so 14 km/h).
    store.speedWindowPulses.store(count);
    store.speedKmh.store(truncateToInt32(static_cast<double>(count) * metresPerPulse * 3600.0 * 0.001));
    store.speedWindowCount.store(0);
}

void injectorOpened(MonitorState& state, MeasurementStore& store, Clock& clock, int64_t counterNow)
{
    store.injectorPulseCount.increment();
    state.injectorOpenStamp = counterNow;

    if (state.rpmWindowCount == 0) {
        state.rpmWindowStart = clock.tickMs();
        state.rpmWindowCount = 1;
        return;
    }
    if (!windowElapsed(state.rpmWindowStart, clock.tickMs())) {
        ++state.rpmWindowCount;
        return;
    }
    const int32_t pulses = state.rpmWindowCount;
    store.rpmWindowPulses.store(pulses);
    // A 32-bit integer product; unsigned so that an impossible overflow wraps instead of being UB.
    const auto revsPerMinute = static_cast<int32_t>(static_cast<uint32_t>(pulses) *
                                                    static_cast<uint32_t>(MeasurementStore::revsPerInjection) * 60u);
    store.engineRpm.store(static_cast<float>(revsPerMinute));
    state.rpmWindowCount = 0;
}

void injectorClosed(MonitorState& state, MeasurementStore& store, int64_t counterNow,
                    const std::function<void()>& injectorNotice)
{
    // Counter readings are differenced in unsigned arithmetic so a wild stamp cannot overflow.
    const auto elapsed = static_cast<int64_t>(static_cast<uint64_t>(counterNow) -
                                              static_cast<uint64_t>(state.injectorOpenStamp));
    const double seconds =
        static_cast<double>(elapsed) / static_cast<double>(store.counterFrequency.load());
    store.lastInjectorSeconds.store(seconds);
    if (injectorNotice)
        injectorNotice();

    const double litres = seconds * store.litresPerSecond.load();
    store.fuelLitres.accumulate(litres);
    store.fuelFlowLpm.store(static_cast<float>(litres * (static_cast<double>(store.engineRpm.load()) * 0.5)));
    store.injectorSecondsTotal.accumulate(seconds);
}

}  // namespace

void monitorStep(MonitorState& state, uint32_t statusBits, MeasurementStore& store, Clock& clock,
                 const std::function<void()>& injectorNotice)
{
    state.previousWord = state.currentWord;
    state.currentWord = statusBits & ModemLine::All;
    const uint32_t rose = state.currentWord & ~state.previousWord;
    const uint32_t fell = state.previousWord & ~state.currentWord;

    // The open time is the difference of two counter readings taken right after the wake-ups
    // that saw DSR change, so the counter is read before any other work of this pass.
    int64_t counterNow = 0;
    if ((rose | fell) & ModemLine::Dsr)
        counterNow = clock.counter();

    if (rose & ModemLine::Cts)
        speedPulse(state, store, clock);
    if (rose & ModemLine::Dsr)
        injectorOpened(state, store, clock, counterNow);
    else if (fell & ModemLine::Dsr)
        injectorClosed(state, store, counterNow, injectorNotice);
}

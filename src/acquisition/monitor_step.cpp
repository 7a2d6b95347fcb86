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
    // Distance follows the total the increment produced, but replaces only the distance this
    // monitor published last. When someone else wrote the distance meanwhile (a reset), the
    // total this pulse incremented may still be the one from before the reset, so the new
    // distance is taken from the total as it is now, and never more than one pulse's length on
    // top of what the reset wrote ("0 or one pulse's worth"). A reset writes the total before the
    // distance, so the total read after seeing its distance already counts from the reset: the
    // first pulse after a reset gives exactly one pulse's length. Should the total still be the
    // old one (a reset writing in the other order), every further pulse adds only one length until
    // the total has caught up; from then on the distance is the total's again.
    const int32_t total = store.speedPulseTotal.increment();
    const float metresPerPulse = store.metresPerPulse.load();
    const auto fromTotal = [metresPerPulse](int32_t pulses) { return static_cast<double>(pulses) * metresPerPulse; };
    // Behind the total by more than rounding: the distance is still held to one length a pulse.
    const auto behind = [metresPerPulse](float published, double total) { return total - published > 0.5 * metresPerPulse; };
    const auto atMostOneMore = [metresPerPulse](double candidate, float written) {
        const double cap = static_cast<double>(written) + metresPerPulse;
        return candidate < cap ? candidate : cap;
    };
    const auto distance = static_cast<float>(state.distanceTakenOver
                                                 ? atMostOneMore(fromTotal(total), state.publishedDistance)
                                                 : fromTotal(total));
    float expected = state.publishedDistance;
    if (store.distanceMetres.replaceIf(expected, distance)) {
        state.publishedDistance = distance;
        // Still held to one length a pulse while the total has not caught up with the distance
        // that was written (a reset still between its two stores).
        state.distanceTakenOver = state.distanceTakenOver && behind(distance, fromTotal(total));
    } else {
        const double now = fromTotal(store.speedPulseTotal.load());
        const auto caught = static_cast<float>(atMostOneMore(now, expected));
        float written = expected;
        if (store.distanceMetres.replaceIf(written, caught)) {
            state.publishedDistance = caught;
            state.distanceTakenOver = behind(caught, now);
        } else {
            state.publishedDistance = written;
            state.distanceTakenOver = true;
        }
    }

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

void injectorOpened(MonitorState& state, MeasurementStore& store, Clock& clock, int64_t counterNow, bool replayed)
{
    store.injectorPulseCount.increment();
    state.injectorOpenStamp = counterNow;
    state.opening = replayed ? MonitorState::Opening::Estimated : MonitorState::Opening::Measured;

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
                    const std::function<void()>& injectorNotice, bool replayed)
{
    const MonitorState::Opening opening = state.opening;
    state.opening = MonitorState::Opening::Measured;
    if (opening == MonitorState::Opening::Unseen)
        return;

    // Counter readings are differenced in unsigned arithmetic so a wild stamp cannot overflow.
    const auto elapsed = static_cast<int64_t>(static_cast<uint64_t>(counterNow) -
                                              static_cast<uint64_t>(state.injectorOpenStamp));
    double seconds = 0;
    // A counter that went back (only a broken clock does) cannot time the opening either: a
    // negative open time would take fuel and seconds off the totals.
    if (opening == MonitorState::Opening::Estimated || replayed || elapsed < 0) {
        // One of its edges was seen only afterwards, so the counters cannot time it; the latest
        // measured opening is the best guess, and the open-time label keeps showing that one.
        seconds = store.lastInjectorSeconds.load();
        store.estimatedInjectorOpenings.increment();
    } else {
        seconds = static_cast<double>(elapsed) / static_cast<double>(store.counterFrequency.load());
        store.lastInjectorSeconds.store(seconds);
        if (injectorNotice)
            injectorNotice();
    }

    const double litres = seconds * store.litresPerSecond.load();
    store.fuelLitres.accumulate(litres);
    store.fuelFlowLpm.store(static_cast<float>(litres * (static_cast<double>(store.engineRpm.load()) * 0.5)));
    store.injectorSecondsTotal.accumulate(seconds);
}

// One read's lines, known at `counterNow` (read only when DSR changed).
void applyLines(MonitorState& state, uint32_t lines, MeasurementStore& store, Clock& clock, int64_t counterNow,
                const std::function<void()>& injectorNotice, bool replayed)
{
    state.previousWord = state.currentWord;
    state.currentWord = lines;
    const uint32_t rose = state.currentWord & ~state.previousWord;
    const uint32_t fell = state.previousWord & ~state.currentWord;
    if ((rose | fell) & (ModemLine::Cts | ModemLine::Dsr))
        store.lineEdges.increment();

    if (rose & ModemLine::Cts)
        speedPulse(state, store, clock);
    if (rose & ModemLine::Dsr)
        injectorOpened(state, store, clock, counterNow, replayed);
    else if (fell & ModemLine::Dsr)
        injectorClosed(state, store, counterNow, injectorNotice, replayed);
}

// Full toggles of one line that its counter shows beyond what the reads showed, and the base
// moved past what this read accounts for. A read may show an edge the counter taken just before
// it has not counted yet (one transition behind); that evens out at the next read.
int64_t missedToggles(uint32_t& base, uint32_t count, bool seen)
{
    const auto counted = static_cast<int64_t>(static_cast<int32_t>(count - base));
    const int64_t extra = counted - (seen ? 1 : 0);
    if (extra > kMaxMissedTransitions || extra < -1 || (extra == -1 && !seen)) {
        base = count;
        return 0;
    }
    const int64_t toggles = extra > 0 ? extra / 2 : 0;
    base += static_cast<uint32_t>((seen ? 1 : 0) + 2 * toggles);
    return toggles;
}

}  // namespace

MonitorState monitorStartState(const MeasurementStore& store)
{
    MonitorState state;
    state.publishedDistance = store.distanceMetres.load();
    return state;
}

void monitorStep(MonitorState& state, uint32_t statusBits, MeasurementStore& store, Clock& clock,
                 const std::function<void()>& injectorNotice)
{
    const uint32_t lines = statusBits & ModemLine::All;
    // The open time is the difference of two counter readings taken right after the wake-ups
    // that saw DSR change, so the counter is read before any other work of this pass.
    int64_t counterNow = 0;
    if ((lines ^ state.currentWord) & ModemLine::Dsr)
        counterNow = clock.counter();
    applyLines(state, lines, store, clock, counterNow, injectorNotice, false);
}

void monitorStepCounted(MonitorState& state, uint32_t statusBits, const std::optional<EdgeCounts>& counts,
                        MeasurementStore& store, Clock& clock, const std::function<void()>& injectorNotice)
{
    if (!counts) {
        state.haveCountBase = false;
        monitorStep(state, statusBits, store, clock, injectorNotice);
        return;
    }
    const uint32_t lines = statusBits & ModemLine::All;
    const uint32_t changed = lines ^ state.currentWord;
    int64_t ctsToggles = 0;
    int64_t dsrToggles = 0;
    if (state.haveCountBase) {
        ctsToggles = missedToggles(state.countBase.cts, counts->cts, (changed & ModemLine::Cts) != 0);
        dsrToggles = missedToggles(state.countBase.dsr, counts->dsr, (changed & ModemLine::Dsr) != 0);
    } else {
        state.countBase = *counts;
        state.haveCountBase = true;
    }

    int64_t counterNow = 0;
    if ((changed & ModemLine::Dsr) || dsrToggles > 0)
        counterNow = clock.counter();

    // The missed pulses came between the previous read and this one; which line's came first is
    // not known, so the speed pulses go first, as within one read.
    const uint32_t previous = state.currentWord;
    for (int64_t i = 0; i < ctsToggles; ++i) {
        applyLines(state, previous ^ ModemLine::Cts, store, clock, counterNow, injectorNotice, true);
        applyLines(state, previous, store, clock, counterNow, injectorNotice, true);
    }
    for (int64_t i = 0; i < dsrToggles; ++i) {
        applyLines(state, previous ^ ModemLine::Dsr, store, clock, counterNow, injectorNotice, true);
        applyLines(state, previous, store, clock, counterNow, injectorNotice, true);
    }
    applyLines(state, lines, store, clock, counterNow, injectorNotice, false);
}

void monitorBaseline(MonitorState& state, uint32_t statusBits, const std::optional<EdgeCounts>& counts,
                     MeasurementStore& store)
{
    const uint32_t lines = statusBits & ModemLine::All;
    state.previousWord = state.currentWord = lines;
    store.speedWindowCount.store(0);
    state.rpmWindowCount = 0;
    state.opening = (lines & ModemLine::Dsr) ? MonitorState::Opening::Unseen : MonitorState::Opening::Measured;
    state.haveCountBase = counts.has_value();
    if (counts)
        state.countBase = *counts;
}

// The measurement store: the values the monitor thread and the UI thread share.
//
// Threads: both. There is no lock. Each value is one lock-free atomic of its width, read and
// written whole; no ordering between different values is promised (relaxed accesses), except that
// a replaceIf that finds another value than it expected also sees every store the writer of that
// value made before it (release stores, acquiring replaceIf): a monitor that meets a reset's
// distance reads the total the reset wrote first. The
// monitor's increments and accumulations are single read-modify-writes, so a plain store from the
// UI thread (a reset to 0, an idle zero) is never undone by a monitor update that read the value
// before it: a reset that meets a pulse leaves 0 or one pulse's worth.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>

template <typename T>
class StoreValue {
    static_assert(std::atomic<T>::is_always_lock_free, "store values must be lock-free atomics");

public:
    constexpr explicit StoreValue(T initial = T{}) noexcept : value_(initial) {}
    StoreValue(const StoreValue&) = delete;
    StoreValue& operator=(const StoreValue&) = delete;

    T load() const noexcept { return value_.load(std::memory_order_relaxed); }
    // A release store: it costs a plain store on x86-64 and orders this thread's earlier stores
    // before it for a replaceIf that sees it.
    void store(T v) noexcept { value_.store(v, std::memory_order_release); }

    // One indivisible increment; returns the new value.
    // Replaces the value only if it still holds `expected`; otherwise `expected` receives what it
    // holds and nothing is written.
    bool replaceIf(T& expected, T desired) noexcept
    {
        return value_.compare_exchange_strong(expected, desired, std::memory_order_acq_rel, std::memory_order_acquire);
    }

    T increment() noexcept
        requires std::integral<T>
    {
        return value_.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    // One indivisible accumulation, computed in double from the value it read and rounded once
    // to T. (atomic<float>::fetch_add would add in single precision.) Returns the new value.
    T accumulate(double delta) noexcept
        requires std::floating_point<T>
    {
        T old = value_.load(std::memory_order_relaxed);
        T next;
        do {
            next = static_cast<T>(static_cast<double>(old) + delta);
        } while (!value_.compare_exchange_weak(old, next, std::memory_order_relaxed));
        return next;
    }

private:
    std::atomic<T> value_;
};

// A single-precision total that keeps its running sum in double precision. Every reader sees the
// sum rounded to float, which is the value the display, the trip table and the settings file use;
// the wider sum only keeps small additions from being lost once the total is large.
class PreciseFloatTotal {
public:
    constexpr explicit PreciseFloatTotal(float initial = 0.0f) noexcept : total_(initial) {}
    PreciseFloatTotal(const PreciseFloatTotal&) = delete;
    PreciseFloatTotal& operator=(const PreciseFloatTotal&) = delete;

    float load() const noexcept { return static_cast<float>(loadPrecise()); }
    double loadPrecise() const noexcept { return total_.load(); }
    void store(float v) noexcept { total_.store(static_cast<double>(v)); }
    float accumulate(double delta) noexcept { return static_cast<float>(total_.accumulate(delta)); }

private:
    StoreValue<double> total_;
};

struct MeasurementStore {
    MeasurementStore() = default;
    MeasurementStore(const MeasurementStore&) = delete;
    MeasurementStore& operator=(const MeasurementStore&) = delete;

    // Speed sensor (CTS).
    StoreValue<int32_t> speedPulseTotal{0};      // pulses since the last reset
    StoreValue<float> distanceMetres{0.0f};      // speedPulseTotal x metresPerPulse after each pulse
    StoreValue<int32_t> speedWindowCount{0};     // pulses in the open speed window; 0 = none open
    StoreValue<int32_t> speedWindowPulses{0};    // count of the last closed speed window
    StoreValue<int32_t> speedKmh{0};
    StoreValue<int32_t> lastSpeedPulseTotal{0};  // as the previous display refresh saw it

    // Injector (DSR).
    StoreValue<int32_t> injectorPulseCount{0};
    StoreValue<int32_t> lastInjectorPulseCount{0};
    StoreValue<int32_t> rpmWindowPulses{0};
    StoreValue<float> engineRpm{0.0f};
    StoreValue<double> lastInjectorSeconds{0.0};
    StoreValue<double> injectorSecondsTotal{0.0};
    PreciseFloatTotal fuelLitres{0.0f};
    StoreValue<float> fuelFlowLpm{0.0f};
    // Injections whose open time could not be measured because the monitor did not see one of
    // their edges when it happened (the driver's counters showed it later); their fuel was
    // estimated with the latest measured open time. Not displayed, not persisted.
    StoreValue<int32_t> estimatedInjectorOpenings{0};

    // Edges of either line (CTS or DSR, rising or falling) the monitor has applied; wraps. Tells
    // the UI thread when the car last did anything (saving when parked).
    StoreValue<uint32_t> lineEdges{0};

    // Kept by the display refresh.
    StoreValue<float> litresPer100Km{0.0f};

    // Counts per second of the high-resolution counter that times the injector; positive once read.
    StoreValue<int64_t> counterFrequency{0};

    // Calibration, loaded from the settings before the monitor starts.
    StoreValue<float> metresPerPulse{0.39174208f};
    StoreValue<double> litresPerSecond{0.02455};
    static constexpr int32_t revsPerInjection = 2;
    // What a litre costs the driver, for the cost figure; the settings may name another price.
    StoreValue<float> pricePerLitre{25.0f};

    // The totals that hold something other than what the settings file has: set at start for each
    // total whose text did not convert (the store then counts from 0), cleared by a reset of that
    // total, which makes its value the driver's again. No save writes a total whose bit is set.
    // Written on the UI thread only.
    StoreValue<uint8_t> unreadTotals{0};
};

// The bits of MeasurementStore::unreadTotals, one per total the settings file keeps.
namespace UnreadTotal {
inline constexpr uint8_t Distance = 1;        // dist
inline constexpr uint8_t Fuel = 2;            // rashod
inline constexpr uint8_t InjectorTime = 4;    // tim
inline constexpr uint8_t SpeedPulses = 8;     // impuls_speed
inline constexpr uint8_t All = Distance | Fuel | InjectorTime | SpeedPulses;
}  // namespace UnreadTotal

// After a reset of the totals in `cleared` (UnreadTotal bits): from now on they hold the driver's
// values, and saves write them again.
inline void markTotalsReset(MeasurementStore& store, uint8_t cleared) noexcept
{
    store.unreadTotals.store(static_cast<uint8_t>(store.unreadTotals.load() & ~cleared));
}

// The one process-wide store.
MeasurementStore& measurementStore();

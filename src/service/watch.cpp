// varnokctl watch: the live figures once a second for a technician on a car PC without a screen,
// in the very texts the dashboard's labels show (text/figure_text.h), as a table under a header
// line whose columns stay put. It loads the settings, opens the line device and counts beside
// nothing else; the totals are never written back here: they reach the settings file only through
// the dashboard.
//
// Threads: main thread; the monitor thread counts beside it.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

#include "acquisition/line_device.h"
#include "acquisition/measurement_store.h"
#include "acquisition/monitor_thread.h"
#include "acquisition/system_clock.h"
#include "platform/drive_root.h"
#include "platform/exceptions.h"
#include "service/console_platform.h"
#include "service/service_common.h"
#include "settings/settings.h"
#include "text/figure_text.h"
#include "text/number_format.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

// The columns of the figures, each named with its unit in a header line. Each figure is
// right-aligned in a width that fits the widest text its label function makes (text/figure_text.h),
// so no column moves as figures grow or shrink over a drive, and a script can cut them by position.
struct Column {
    const char* name;
    int widest;  // the figure's widest text
};
constexpr Column kColumns[] = {
    {"distance km", 9},       // "99999.99"; over five digits "1.2346E5"; out of range "-2.1475E7"
    {"speed km/h", 11},       // a 32-bit whole number
    {"rpm", 11},              // a 32-bit whole number of revolutions, or "----" while idle
    {"fuel l", 8},            // "9999.99"; over four digits "1.235E4"; out of range "-2.147E7"
    {"flow l/min", 6},        // "9.999"; over one digit "1.2E4"; out of range "-2.1E6"
    {"average l/100km", 12},  // hundredths of a 32-bit count, "-21474836.48"; "---" up to 1 km
    {"cost rub", 12},         // the same
    {"pulses", 11},           // a 32-bit whole number
    {"injected s", 19},       // fifteen significant digits, "0.00123456789012345"
    {"last s", 9},            // eight digits, six decimals, "12.345678"
};
constexpr const char* kColumnGap = "  ";

// Characters, not bytes: a locale's decimal separator may take more than one.
std::size_t shownWidth(const std::string& text)
{
    std::size_t width = 0;
    for (const char c : text)
        width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return width;
}

// A text wider than its column (a figure no car makes) is shown whole and moves that row only.
std::string row(const std::vector<std::string>& texts)
{
    std::string line;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::size_t width =
            std::max(std::strlen(kColumns[i].name), static_cast<std::size_t>(kColumns[i].widest));
        const std::size_t shown = shownWidth(texts[i]);
        line += (i ? kColumnGap : "") + std::string(shown < width ? width - shown : 0, ' ') + texts[i];
    }
    return line;
}

void printHeader()
{
    std::vector<std::string> names;
    for (const Column& column : kColumns)
        names.emplace_back(column.name);
    std::printf("%s\n", row(names).c_str());
    std::fflush(stdout);
}

// One second's figures, with the display refresh's bookkeeping between two looks: no injector
// pulse since the last look is an idle engine, no speed pulse a standing car.
void printFigures(MeasurementStore& store, int32_t& lastPulses, int32_t& lastInjections, bool opened)
{
    const bool idle = store.injectorPulseCount.load() == lastInjections;
    const bool standing = store.speedPulseTotal.load() == lastPulses;
    if (idle) {
        store.engineRpm.store(0.0f);
        store.fuelFlowLpm.store(0.0f);
    }
    if (standing)
        store.speedKmh.store(0);
    lastPulses = store.speedPulseTotal.load();
    lastInjections = store.injectorPulseCount.load();
    const float metres = store.distanceMetres.load();
    const float litres = store.fuelLitres.load();
    const std::string text = row({
        distanceText(metres),
        speedText(store.speedKmh.load()),
        idle ? idleRpmText() : rpmText(store.engineRpm.load()),
        fuelText(litres),
        flowText(store.fuelFlowLpm.load()),
        averageText(metres, averageLitresPer100Km(litres, metres)),
        costText(litres, store.pricePerLitre.load()),
        pulseTotalText(store.speedPulseTotal.load()),
        injectorTotalText(store.injectorSecondsTotal.load()),
        opened ? injectorTimeText(store.lastInjectorSeconds.load()) : noInjectorTimeText(),
    });
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace

int runWatch(const CommandLine& args)
{
    long seconds = -1;  // until interrupted
    if (args.positional.size() == 1) {
        seconds = static_cast<long>(parseUserNumber(args.positional[0], "SECONDS"));
        if (seconds <= 0)
            throw UsageError{"SECONDS must be positive"};
    }
    // A missing or unreadable file is refused with its reason, not a box; so is a value the load
    // would not convert, by its key: the figures would be zeros that look live.
    const ToolSettings settings = readToolSettings();
    for (const auto& [value, key] : {std::pair{&settings.kDist, "k_dist"}, {&settings.kRashod, "k_rashod"},
                                     {&settings.dist, "dist"}, {&settings.rashod, "rashod"}, {&settings.tim, "tim"},
                                     {&settings.impulsSpeed, "impuls_speed"}})
        required(*value, key);

    MeasurementStore& store = measurementStore();
    ConsoleDialogs dialogs;
    ExitProcessEnd processEnd;
    const std::string path = settingsPath();

    SerialLineMonitor monitor(store, std::make_shared<SystemClock>(), std::make_shared<SystemLineDeviceOpener>(store));
    // The dashboard's label keeps its first caption until the first measured opening's notice; the
    // same notice switches the text here (release/acquire: the open time stored before the notice
    // is the one read after it). Shared: the monitor thread outlives this function.
    const auto opened = std::make_shared<std::atomic<bool>>(false);
    monitor.setInjectorNotice([opened] { opened->store(true, std::memory_order_release); });
    // Why the device is not read goes to stderr, once, as the dashboard says it.
    monitor.health().setProgram("varnokctl");
    try {
        const std::string port = LoadSettings(store, path, dialogs, processEnd);
        const bool started = monitor.OpenPort(port);
        std::fprintf(stderr, "varnokctl: settings %s; line device \"%s\" %s\n", path.c_str(), port.c_str(),
                     started ? "open" : "did not open");
    } catch (const Exception& error) {
        throw ToolError{withReasons(error)};
    }
    // Notes on stderr, figures on stdout: `watch 60 > drive.txt` keeps only the figures.
    std::fprintf(stderr, "varnokctl: live figures once a second, as the dashboard shows them%s\n",
                 seconds > 0 ? "" : " (Ctrl+C ends)");

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    printHeader();
    int32_t lastPulses = store.speedPulseTotal.load();
    int32_t lastInjections = store.injectorPulseCount.load();
    long ticks = 0;
    while (!stopRequested && (seconds < 0 || ticks < seconds)) {
        poll(nullptr, 0, 1000);
        if (stopRequested)
            break;
        if (++ticks % 10 == 0)
            monitor.refreshCounterFrequency();
        // An adapter plugged in while watching is taken, as the dashboard takes it.
        monitor.retryOpen();
        printFigures(store, lastPulses, lastInjections, opened->load(std::memory_order_acquire));
    }
    // The four totals as the dashboard's exit would write them, for comparing runs.
    std::printf("totals: dist=%s rashod=%s tim=%s impuls_speed=%s injector_openings=%s estimated_openings=%s\n",
                formatGeneral(store.distanceMetres.load(), 15).c_str(), formatGeneral(store.fuelLitres.load(), 15).c_str(),
                formatGeneral(store.injectorSecondsTotal.load(), 15).c_str(),
                formatInteger(store.speedPulseTotal.load()).c_str(),
                formatInteger(store.injectorPulseCount.load()).c_str(),
                formatInteger(store.estimatedInjectorOpenings.load()).c_str());
    std::fflush(stdout);
    // Rows of zeros from a device that never opened are no reading of the car: a script must see
    // that from the status (stderr said why).
    return monitor.health().snapshot().everOpened ? 0 : 1;
}

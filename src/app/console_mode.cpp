/*
 * Runs the measurement without a window: settings are loaded into the shared store, the monitor
 * updates it from the line device, and a loop prints from it until a signal sets the stop flag. An
 * error while loading or opening is shown, and the loop still runs.
 */
#include "app/console_mode.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <poll.h>

#include "acquisition/line_device.h"
#include "acquisition/measurement_store.h"
#include "acquisition/monitor_thread.h"
#include "acquisition/system_clock.h"
#include "app/console_platform.h"
#include "platform/drive_root.h"
#include "platform/exceptions.h"
#include "settings/settings.h"
#include "text/number_format.h"

namespace {

// volatile sig_atomic_t is the type a signal handler may portably write.
volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

void printFigures(const MeasurementStore& store)
{
    // Each figure is loaded separately while the monitor counts on, so one line can mix slightly
    // different moments. Distance is turned from metres into kilometres: 12345 gives 12.345 before
    // rounding.
    const std::string line =
        formatFixed(store.distanceMetres.load() * 0.001L, 5, 2) + " km  " +
        formatInteger(store.speedKmh.load()) + " km/h  " +
        formatGeneral(store.engineRpm.load(), 15) + " rpm  " +
        formatFixed(store.fuelLitres.load(), 4, 2) + " l  " +
        formatFixed(store.fuelFlowLpm.load(), 1, 3) + " l/min  " +
        formatInteger(store.speedPulseTotal.load()) + " pulses  " +
        formatInteger(store.estimatedInjectorOpenings.load()) + " estimated openings";
    std::printf("%s\n", line.c_str());
    // Piped output is block-buffered, so without this the lines would arrive late and in bursts.
    std::fflush(stdout);
}

}  // namespace

int runConsole()
{
    MeasurementStore& store = measurementStore();
    ConsoleDialogs dialogs;
    ExitProcessEnd processEnd;
    const std::string path = settingsPath();

    SerialLineMonitor monitor(store, std::make_shared<SystemClock>(), std::make_shared<SystemLineDeviceOpener>(store));
    try {
        // Loading comes first because it yields the port name to open.
        const std::string port = LoadSettings(store, path, dialogs, processEnd);
        const bool started = monitor.OpenPort(port);
        std::printf("varnok: settings %s; line device \"%s\" %s; estimated injector openings so far: %d\n",
                    path.c_str(), port.c_str(), started ? "open" : "did not open",
                    store.estimatedInjectorOpenings.load());
    } catch (const Exception& error) {
        dialogs.showMessage(error.message(), "varnok", MessageIcon::Error);
    }
    std::printf("varnok: live figures once a second (Ctrl+C ends)\n");

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    int ticks = 0;
    while (!stopRequested) {
        // With no descriptors this is a one-second sleep that a signal cuts short, so stopping
        // does not wait out the second.
        poll(nullptr, 0, 1000);
        if (stopRequested)
            break;
        // Every tenth pass, about every ten seconds.
        if (++ticks % 10 == 0)
            monitor.refreshCounterFrequency();
        printFigures(store);
    }
    return 0;
}

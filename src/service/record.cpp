// varnokctl record FILE [SECONDS]: records the two lines of the configured port (a serial port, the
// simulated vehicle, or even a replay) as the monitor reads them, so a driver's complaint can be
// played back on a desk. The recording counts with the monitor's own step as it goes and prints the
// totals it reached, which a replay of the file must reach too.
//
// Threads: the main thread waits for the end (SECONDS, Ctrl+C or SIGTERM); a recording thread waits
// on the device, which blocks with no time-out, and is never joined: the process ends under it.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>

#include "acquisition/line_device.h"
#include "acquisition/line_recording.h"
#include "acquisition/measurement_store.h"
#include "acquisition/monitor_step.h"
#include "acquisition/system_clock.h"
#include "service/service_common.h"
#include "settings/trip_log.h"
#include "text/number_format.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

// Shared by the recording thread and the main thread; lives until the process ends.
struct Recording {
    std::mutex mutex;
    std::unique_ptr<LineRecordingWriter> writer;
    MeasurementStore store;
    MonitorState state;
    bool stopped = false;
};

void recordForever(Recording& recording, std::unique_ptr<LineDevice> device)
{
    // The count is timed by the recorded moments, exactly as a replay of the file will time it.
    RecordedClock clock;
    clock.begin();
    for (;;) {
        device->waitForChange();
        const std::optional<uint32_t> status = device->readStatus();
        const int64_t at = clock.offsetNow();
        if (!status) {
            // A device that fails for good would make this spin; a short pause keeps it a poll.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const std::lock_guard lock(recording.mutex);
        if (recording.stopped)
            return;
        const std::optional<EdgeCounts> counts = device->edgeCounts();
        recording.writer->append({at, *status, counts});
        clock.setOffset(at);
        monitorStepCounted(recording.state, *status, counts, recording.store, clock, {});
    }
}

}  // namespace

int runRecord(const Arguments& args)
{
    if (args.empty() || args.size() > 2)
        throw ToolError{"usage: varnokctl record FILE [SECONDS]"};
    const std::string file = args[0];
    double seconds = -1;
    if (args.size() == 2) {
        seconds = parseUserNumber(args[1], "SECONDS");
        if (!(seconds > 0))
            throw ToolError{"SECONDS must be positive"};
    }
    const ToolSettings settings = readToolSettings();
    auto* recording = new Recording;  // outlives main: the recording thread may still be in its wait
    if (!loadCalibration(settings, recording->store))
        throw ToolError{"k_dist or k_rashod in the settings file does not convert"};
    std::unique_ptr<LineDevice> device = SystemLineDeviceOpener(recording->store).open(settings.port);
    if (!device)
        throw ToolError{"the port \"" + settings.port + "\" did not open (varnokctl status says why)"};
    device->setWaitMask(ModemLine::Cts | ModemLine::Dsr);
    SystemClock clock;
    recording->store.counterFrequency.store(clock.counterFrequency());
    recording->store.distanceMetres.store(0.0f);
    recording->state = monitorStartState(recording->store);
    try {
        recording->writer = std::make_unique<LineRecordingWriter>(
            file, std::vector<std::string>{"recorded " + tripLogTimeNow() + " from port " + settings.port,
                                           "k_dist=" + settings.kDist.text + " k_rashod=" + settings.kRashod.text});
    } catch (const std::runtime_error& error) {
        throw ToolError{error.what()};
    }

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    std::fprintf(stderr, "varnokctl: recording port %s to %s%s\n", settings.port.c_str(), file.c_str(),
                 seconds > 0 ? "" : " (Ctrl+C ends)");
    const auto start = std::chrono::steady_clock::now();
    std::thread(recordForever, std::ref(*recording), std::move(device)).detach();
    while (!stopRequested) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds > 0 && elapsed >= seconds)
            break;
        const double left = seconds > 0 ? seconds - elapsed : 0.2;
        poll(nullptr, 0, static_cast<int>(std::min(left, 0.2) * 1000) + 1);
    }

    const std::lock_guard lock(recording->mutex);
    recording->stopped = true;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    try {
        recording->writer->finish();
    } catch (const std::runtime_error& error) {
        throw ToolError{error.what()};
    }
    // What the dashboard would have counted from the same reads, for comparing with a replay.
    const MeasurementStore& s = recording->store;
    std::printf("recorded=%s\nrecords=%lld\nseconds=%s\nimpuls_speed=%s\ninjector_openings=%s\n"
                "estimated_openings=%s\ntim=%s\nrashod=%s\ndist=%s\n",
                file.c_str(), static_cast<long long>(recording->writer->records()),
                formatFixed(elapsed, 18, 1).c_str(), formatInteger(s.speedPulseTotal.load()).c_str(),
                formatInteger(s.injectorPulseCount.load()).c_str(),
                formatInteger(s.estimatedInjectorOpenings.load()).c_str(),
                formatGeneral(s.injectorSecondsTotal.load(), 15).c_str(),
                formatGeneral(s.fuelLitres.load(), 15).c_str(), formatGeneral(s.distanceMetres.load(), 15).c_str());
    std::fflush(stdout);
    // The recording thread may be blocked in its wait: end here rather than wait for it.
    std::_Exit(0);
}

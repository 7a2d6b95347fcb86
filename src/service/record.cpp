// varnokctl record FILE [SECONDS] [--force]: records the two lines of the configured port (a serial
// port, the simulated vehicle, or even a replay) as the monitor reads them, so a driver's complaint
// can be played back on a desk. The recording counts with the monitor's own step as it goes and
// prints the totals it reached, which a replay of the file must reach too. It replaces an existing
// file only when told to, and never the recording being replayed or a drive-root file of another kind.
//
// varnokctl salvage CUT_FILE NEW_FILE: the whole records of a recording that a crash or a power cut
// left without its end line, copied into a complete recording; the cut one is never replayed as it is.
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
#include <sys/stat.h>
#include <unistd.h>

#include "acquisition/line_device.h"
#include "acquisition/line_recording.h"
#include "acquisition/measurement_store.h"
#include "acquisition/monitor_step.h"
#include "acquisition/system_clock.h"
#include "platform/drive_root.h"
#include "service/output_files.h"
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
    std::unique_ptr<RecordingFile> file;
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

// Whether the file begins as a recording of ours does: the only kind `record --force` replaces
// among the drive root's files.
bool isRecording(const std::string& path)
{
    std::string error;
    const std::optional<std::string> bytes = readRecordingBytes(path, &error);
    const std::string magic = std::string(kLineRecordingMagic) + "\n";
    return bytes && bytes->compare(0, magic.size(), magic) == 0;
}

// A recording replaces nothing it was not told to: not an existing file without --force, and
// never the recording the port replays (it is being read: a replay recorded over itself keeps
// only the seconds recorded) nor a drive root file that is no recording.
void checkTarget(const std::string& file, const std::string& port, bool force)
{
    struct stat target{};
    if (::lstat(file.c_str(), &target) != 0)
        return;  // a new file
    if (port.rfind("replay:", 0) == 0) {
        const std::string replayed = port.substr(7);
        const std::string path = (!replayed.empty() && replayed[0] == '/') ? replayed : driveRoot() + "/" + replayed;
        struct stat a{}, b{};
        if (::stat(file.c_str(), &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            throw ToolError{file + " is the recording the port replays (port=" + port +
                            "): name another file to record into"};
    }
    if (const std::optional<std::string> name = driveRootFileAt(file); name && !isRecording(file))
        throw ToolError{file + " is the drive root's " + *name + ", no recording: name another file"};
    if (!force)
        throw ToolError{file + " exists already; name a new file or give --force"};
}

}  // namespace

int runRecord(const CommandLine& args)
{
    const std::string file = args.positional[0];
    double seconds = -1;
    if (args.positional.size() == 2) {
        seconds = parseUserNumber(args.positional[1], "SECONDS");
        if (!(seconds > 0))
            throw UsageError{"SECONDS must be positive"};
    }
    const ToolSettings settings = readToolSettings();
    const bool force = args.has("force");
    checkTarget(file, settings.port, force);
    checkOutputFolder(file);
    // Outlives main once the recording thread has it (that thread may still be in its wait); until
    // then a refusal frees it.
    auto owned = std::make_unique<Recording>();
    Recording* const recording = owned.get();
    if (!loadCalibration(settings, recording->store)) {
        required(settings.kDist, "k_dist");  // says which, and why (another locale's separator)
        required(settings.kRashod, "k_rashod");
    }
    std::unique_ptr<LineDevice> device = SystemLineDeviceOpener(recording->store).open(settings.port);
    if (!device)
        throw ToolError{"the port \"" + settings.port + "\" did not open (varnokctl status says why)"};
    device->setWaitMask(ModemLine::Cts | ModemLine::Dsr);
    SystemClock clock;
    recording->store.counterFrequency.store(clock.counterFrequency());
    recording->store.distanceMetres.store(0.0f);
    recording->state = monitorStartState(recording->store);
    // Without --force the name is taken here, so that a file made there since the check is not
    // replaced either.
    recording->file = std::make_unique<RecordingFile>(
        file, force ? RecordingFile::Create::Replace : RecordingFile::Create::New, "name a new file or give --force");
    try {
        recording->writer = std::make_unique<LineRecordingWriter>(
            recording->file->writerPath(),
            std::vector<std::string>{"recorded " + tripLogTimeNow() + " from port " + settings.port,
                                     "k_dist=" + settings.kDist.text + " k_rashod=" + settings.kRashod.text});
    } catch (const std::runtime_error& error) {
        throw ToolError{error.what()};
    }

    // A closed terminal or SSH session (SIGHUP) ends the recording as Ctrl+C does, with its end
    // line; stderr and stdout may be gone by then, so a write to them must not end it either.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, requestStop);
    std::signal(SIGPIPE, SIG_IGN);
    std::fprintf(stderr, "varnokctl: recording port %s to %s%s\n", settings.port.c_str(), file.c_str(),
                 seconds > 0 ? "" : " (Ctrl+C ends)");
    const auto start = std::chrono::steady_clock::now();
    std::thread(recordForever, std::ref(*recording), std::move(device)).detach();
    owned.release();
    // A file that takes no more (a full card) ends the recording at once: what follows is lost anyway.
    while (!stopRequested && !recording->file->failed()) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds > 0 && elapsed >= seconds)
            break;
        const double left = seconds > 0 ? seconds - elapsed : 0.2;
        poll(nullptr, 0, static_cast<int>(std::min(left, 0.2) * 1000) + 1);
    }

    const std::lock_guard lock(recording->mutex);
    recording->stopped = true;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The writer's end of the pipe is closed by its finish, whatever it says; then the file's own
    // failure, with its reason, comes first.
    std::string unfinished;
    try {
        recording->writer->finish();
    } catch (const std::runtime_error& error) {
        unfinished = error.what();
    }
    try {
        recording->file->close();
    } catch (const ToolError& error) {
        // What reached the file is a recording cut short, as a power cut leaves one.
        struct stat st{};
        const bool kept = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
        throw ToolError{error.message + (kept ? " (the recording in it is cut short: varnokctl salvage " + file +
                                                    " NEW_FILE keeps its whole records)"
                                              : std::string())};
    }
    if (!unfinished.empty())
        throw ToolError{unfinished};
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

int runSalvage(const CommandLine& args)
{
    const std::string& from = args.positional[0];
    const std::string& to = args.positional[1];
    std::string error;
    const std::optional<std::string> bytes = readRecordingBytes(from, &error);
    if (!bytes)
        throw ToolError{from + ": " + error};
    const std::optional<SalvagedRecording> salvaged = salvageLineRecording(*bytes, &error);
    if (!salvaged)
        throw ToolError{from + ": " + error};
    if (salvaged->records.empty())
        throw ToolError{from + ": not one whole record to keep"};
    // The cut file stays as it is: the salvage is a copy, and never replaces a file already there.
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0)
        throw ToolError{to + " exists already; name a new file"};
    checkOutputFolder(to);
    std::vector<std::string> comments = salvaged->comments;
    comments.push_back("salvaged from a recording cut short: " + std::to_string(salvaged->records.size()) +
                       " whole records kept, " + std::to_string(salvaged->droppedLines) + " damaged or torn lines (" +
                       std::to_string(salvaged->droppedBytes) + " bytes) dropped");
    RecordingFile file(to, RecordingFile::Create::New);
    std::string unfinished;
    try {
        LineRecordingWriter writer(file.writerPath(), comments);
        for (const LineRecord& record : salvaged->records)
            writer.append(record);
        writer.finish();
    } catch (const std::runtime_error& e) {
        unfinished = e.what();
    }
    try {
        file.close();
        if (!unfinished.empty())
            throw ToolError{unfinished};
    } catch (const ToolError&) {
        file.remove();  // half a copy is none: the cut file is still there to try again
        throw;
    }
    const double seconds = static_cast<double>(salvaged->records.back().microseconds) / 1e6;
    std::printf("salvaged=%s\nrecords=%zu\nseconds=%s\ndropped_lines=%lld\ndropped_bytes=%lld\n", to.c_str(),
                salvaged->records.size(), formatFixed(seconds, 18, 1).c_str(),
                static_cast<long long>(salvaged->droppedLines), static_cast<long long>(salvaged->droppedBytes));
    std::fprintf(stderr, "varnokctl: kept %zu whole records of %s in %s; replay it with port=replay:%s\n",
                 salvaged->records.size(), from.c_str(), to.c_str(), to.c_str());
    return 0;
}

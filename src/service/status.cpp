// varnokctl status: one look at everything a technician checks first, as key=value lines (or one
// JSON object with --json).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "acquisition/line_device.h"
#include "acquisition/line_recording.h"
#include "acquisition/linux_serial_port.h"
#include "acquisition/measurement_store.h"
#include "acquisition/monitor_step.h"
#include "acquisition/realtime_scheduling.h"
#include "acquisition/simulated_vehicle.h"
#include "platform/drive_root.h"
#include "service/service_common.h"
#include "settings/save_request.h"
#include "settings/trip_log.h"

namespace {

constexpr int kSaveRequestTimeoutMs = 5000;

// The report as key=value lines for a person, or one JSON object for a script; a key's JSON is
// its text as a string unless given typed.
class StatusLines {
public:
    enum Shown { Both, JsonOnly };

    void add(const std::string& key, const std::string& text, const std::string& json = "", Shown shown = Both)
    {
        lines_.push_back({key, text, json.empty() ? jsonString(text) : json, shown});
    }

    std::string text() const
    {
        std::string result;
        for (const Line& line : lines_) {
            if (line.shown == Both)
                result += line.key + "=" + line.text + "\n";
        }
        return result;
    }

    std::string json() const
    {
        std::string result = "{";
        for (std::size_t i = 0; i < lines_.size(); ++i)
            result += (i ? ",\n  " : "\n  ") + jsonString(lines_[i].key) + ": " + lines_[i].json;
        return result + "\n}\n";
    }

private:
    struct Line {
        std::string key, text, json;
        Shown shown;
    };
    std::vector<Line> lines_;
};

std::string valueJson(const SettingValue& value)
{
    std::string json = "{\"text\": " + jsonString(value.text) + ", \"number\": " + jsonNumber(value.number);
    if (!value.number)
        json += ", \"error\": " + jsonString(value.error);
    return json + "}";
}

std::string modificationTime(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return "an unknown time";
    std::tm local{};
    ::localtime_r(&st.st_mtime, &local);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

// "saved" or "live", and why: the file's totals are those of the dashboard's last save unless a
// running dashboard has just saved the ones on its screen.
std::pair<std::string, std::string> totalsText(const SaveRequestOutcome& save, const std::string& settingsFile)
{
    switch (save.kind) {
    case SaveRequestOutcome::Kind::Saved:
        return {"live", "the running dashboard's totals on its screen now; the file holds those of its last save"};
    case SaveRequestOutcome::Kind::NoDashboard:
        return {"saved", "no dashboard runs on this drive root; the file was last written " +
                             modificationTime(settingsFile)};
    case SaveRequestOutcome::Kind::NotSaved:
    case SaveRequestOutcome::Kind::NoAnswer:
    case SaveRequestOutcome::Kind::NotTrusted:
        break;
    }
    return {"saved", "a dashboard runs on this drive root but did not tell its totals (" + save.text +
                         "): its screen is ahead of these; the file was last written " + modificationTime(settingsFile)};
}

std::string valueText(const SettingValue& value)
{
    return value.number ? value.text : value.text + " (" + value.error + ")";
}

std::string resolved(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string result = real;
    std::free(real);
    return result;
}

std::string lastFillUp(const std::string& logPath)
{
    try {
        const std::vector<TripLogRow> rows = readTripLog(logPath);
        for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
            if (row->event != TripEvent::FillUp && row->event != TripEvent::PartialFillUp)
                continue;
            std::string text = row->time + " " + settingsNumber(row->litres.value_or(0)) + " l " +
                               (row->event == TripEvent::FillUp ? "full" : "partial");
            if (row->price)
                text += " price " + settingsNumber(*row->price);
            return text;
        }
        return "none";
    } catch (const std::exception& error) {
        return std::string("unreadable (") + error.what() + ")";
    }
}

}  // namespace

// Whether the monitor thread runs at real-time priority: what the monitor thread of the dashboard
// running on this drive root got, read from the kernel; with none running, what one started now by
// this user would get. Only this root's dashboard counts (the process holding the root's lock):
// another root's on the same machine, a test's or a desk replay's, says nothing about this one.
std::string realtimeText()
{
    const auto describe = [](const RealtimeState& state) {
        switch (state.outcome) {
        case RealtimeState::Outcome::Granted:
            return "granted (SCHED_FIFO " + std::to_string(state.priority) + ")";
        case RealtimeState::Outcome::Refused:
            return "refused (" + state.reason + ")";
        case RealtimeState::Outcome::NotRequested:
            break;
        }
        return std::string("not asked for (") + (state.reason.empty() ? "normal priority" : state.reason) + ")";
    };
    const DriveRootHolders holders = driveRootHolders(driveRoot());
    const std::string startNow = "a start now would be " + describe(probeRealtimeScheduling());
    if (!holders.held)
        return "no dashboard runs on this drive root; " + startNow;
    std::vector<pid_t> pids;
    for (const LockHolder& holder : holders.holders)
        pids.push_back(holder.pid);
    if (pids.empty())
        return "a process of another account holds this drive root (its threads are not this user's to see); " +
               startNow;
    // One entry per process. Threads a monitor thread starts take its name with them, so a process
    // may have several of that name: the one that runs at real-time priority is the monitor.
    std::map<pid_t, RealtimeState> states;
    for (const RunningMonitor& monitor : runningMonitors()) {
        if (std::find(pids.begin(), pids.end(), monitor.pid) == pids.end())
            continue;
        const auto [known, added] = states.emplace(monitor.pid, monitor.state);
        if (!added && monitor.state.granted() && !known->second.granted())
            known->second = monitor.state;
    }
    std::string text;
    for (const pid_t pid : pids) {
        const auto state = states.find(pid);
        text += (text.empty() ? "" : "; ") +
                (state == states.end() ? std::string("no monitor thread") : describe(state->second)) + " in pid " +
                std::to_string(pid);
    }
    return text;
}

int runStatus(const CommandLine& args)
{
    // A running dashboard's screen is ahead of the file until its next save: ask it for the totals
    // it shows (it writes nothing, so a script may poll this), and say which totals these are.
    const SaveRequestOutcome save = requestDashboard(driveRoot(), DashboardRequest::Totals, kSaveRequestTimeoutMs);
    ToolSettings settings = readToolSettings();
    if (save.kind == SaveRequestOutcome::Kind::Saved) {
        // A total the dashboard could not read at its start is not in its answer: the file's stands.
        for (const auto& [key, text] : totalsOfAnswer(save.text)) {
            for (const auto& [name, value] : {std::pair{"dist", &settings.dist}, {"rashod", &settings.rashod},
                                              {"tim", &settings.tim}, {"impuls_speed", &settings.impulsSpeed}}) {
                if (key == name)
                    *value = settingValueOf(text, key == "impuls_speed");
            }
        }
    }
    StatusLines out;
    out.add("settings", settings.path);
    out.add("port", settings.port);

    MeasurementStore store;
    const bool calibrated = loadCalibration(settings, store);
    std::unique_ptr<LineDevice> device;
    std::string failure;
    std::string lowLatency = "-";
    const std::string& port = settings.port;
    if (port == "sim" || port.rfind("sim:", 0) == 0) {
        out.add("device", "simulated vehicle" + (port.size() > 4 ? " (" + port.substr(4) + ")" : std::string()));
        if (!simulatedDriveFromName(port.size() > 4 ? port.substr(4) : std::string()))
            failure = "no such drive profile";
        else if (!calibrated)
            failure = "k_dist or k_rashod does not convert";
        else
            device = SystemLineDeviceOpener(store).open(port);
    } else if (port.rfind("replay:", 0) == 0) {
        const std::string file = port.substr(7);
        out.add("device", "recording " + ((!file.empty() && file[0] == '/') ? file : driveRoot() + "/" + file));
        device = openReplay(file, &failure);
    } else if (port.empty()) {
        out.add("device", "");
        failure = "no port in the settings file";
    } else {
        out.add("device", resolved(port));
        SerialOpenReport report;
        device = openLinuxSerialPort(port, &failure, {}, &report);
        if (device) {
            switch (report.lowLatency) {
            case SerialOpenReport::LowLatency::NotUsbAdapter:
                lowLatency = "not a USB adapter";
                break;
            case SerialOpenReport::LowLatency::Granted:
                lowLatency = "granted";
                break;
            case SerialOpenReport::LowLatency::Refused:
                lowLatency = "refused (" + report.lowLatencyFailure + ")";
                break;
            }
        }
    }
    if (device) {
        out.add("opened", "yes", "true");
    } else {
        if (failure.find("flock") != std::string::npos)
            failure += "; is the dashboard running?";
        if (failure.empty())
            failure = "did not open";
        out.add("opened", "no (" + failure + ")", "false");
        out.add("open_failure", "", jsonString(failure), StatusLines::JsonOnly);
    }
    out.add("low_latency", lowLatency);
    std::string lines = "-";
    std::string counts = "-";
    if (device) {
        if (const std::optional<uint32_t> status = device->readStatus()) {
            lines = lineStateWord(*status) + " (CTS DSR RING DCD)";
            if (const std::optional<EdgeCounts> c = device->edgeCounts())
                counts = "cts " + std::to_string(c->cts) + " dsr " + std::to_string(c->dsr);
            else
                counts = "not kept by this driver";
        } else {
            lines = "unreadable";
        }
    }
    out.add("lines", lines);
    out.add("edge_counts", counts);
    out.add("realtime", realtimeText());
    const auto [totals, note] = totalsText(save, settings.path);
    out.add("totals", totals + " (" + note + ")", jsonString(totals));
    out.add("totals_note", "", jsonString(note), StatusLines::JsonOnly);
    for (const auto& [key, value] : {std::pair{"k_dist", &settings.kDist}, {"k_rashod", &settings.kRashod},
                                     {"dist", &settings.dist}, {"rashod", &settings.rashod}, {"tim", &settings.tim},
                                     {"impuls_speed", &settings.impulsSpeed}})
        out.add(key, valueText(*value), valueJson(*value));
    out.add("last_fillup", lastFillUp(driveRootFile(kTripLogName)));
    std::fputs((args.has("json") ? out.json() : out.text()).c_str(), stdout);
    std::fflush(stdout);
    return device ? 0 : 1;
}

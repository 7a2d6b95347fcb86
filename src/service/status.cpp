// varnokctl status: one look at everything a technician checks first, as key=value lines.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/line_device.h"
#include "acquisition/line_recording.h"
#include "acquisition/linux_serial_port.h"
#include "acquisition/measurement_store.h"
#include "acquisition/monitor_step.h"
#include "acquisition/realtime_scheduling.h"
#include "acquisition/simulated_vehicle.h"
#include "platform/drive_root.h"
#include "service/service_common.h"
#include "settings/trip_log.h"

namespace {

void line(const std::string& key, const std::string& value)
{
    std::printf("%s=%s\n", key.c_str(), value.c_str());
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

// Whether the monitor thread runs at real-time priority: what a running dashboard's monitor thread
// got, read from the kernel; with none running, what one started now by this user would get.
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
    const std::vector<RunningMonitor> running = runningMonitors();
    if (running.empty())
        return "no dashboard running; a start now would be " + describe(probeRealtimeScheduling());
    std::string text;
    for (const RunningMonitor& monitor : running)
        text += (text.empty() ? "" : "; ") + describe(monitor.state) + " in pid " + std::to_string(monitor.pid);
    return text;
}

int runStatus(const Arguments& args)
{
    if (!args.empty())
        throw ToolError{"takes no arguments"};
    const ToolSettings settings = readToolSettings();
    line("settings", settings.path);
    line("port", settings.port);

    MeasurementStore store;
    const bool calibrated = loadCalibration(settings, store);
    std::unique_ptr<LineDevice> device;
    std::string failure;
    std::string lowLatency = "-";
    const std::string& port = settings.port;
    if (port == "sim" || port.rfind("sim:", 0) == 0) {
        line("device", "simulated vehicle" + (port.size() > 4 ? " (" + port.substr(4) + ")" : std::string()));
        if (!simulatedDriveFromName(port.size() > 4 ? port.substr(4) : std::string()))
            failure = "no such drive profile";
        else if (!calibrated)
            failure = "k_dist or k_rashod does not convert";
        else
            device = SystemLineDeviceOpener(store).open(port);
    } else if (port.rfind("replay:", 0) == 0) {
        const std::string file = port.substr(7);
        line("device", "recording " + ((!file.empty() && file[0] == '/') ? file : driveRoot() + "/" + file));
        device = openReplay(file, &failure);
    } else if (port.empty()) {
        line("device", "");
        failure = "no port in the settings file";
    } else {
        line("device", resolved(port));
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
        line("opened", "yes");
    } else {
        if (failure.find("flock") != std::string::npos)
            failure += "; is the dashboard running?";
        line("opened", "no (" + (failure.empty() ? std::string("did not open") : failure) + ")");
    }
    line("low_latency", lowLatency);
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
    line("lines", lines);
    line("edge_counts", counts);
    line("realtime", realtimeText());
    line("k_dist", valueText(settings.kDist));
    line("k_rashod", valueText(settings.kRashod));
    line("dist", valueText(settings.dist));
    line("rashod", valueText(settings.rashod));
    line("tim", valueText(settings.tim));
    line("impuls_speed", valueText(settings.impulsSpeed));
    line("last_fillup", lastFillUp(driveRootFile(kTripLogName)));
    std::fflush(stdout);
    return device ? 0 : 1;
}

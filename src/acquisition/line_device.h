// The line-device seam: something with modem-status input lines that the monitor waits on and reads.
//
// Threads: a device is opened on the UI thread (OpenPort) or, after persistent failures, reopened
// on the monitor thread; once handed to the monitor it is used by the monitor thread alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class Clock;
struct MeasurementStore;

// Modem-status bits as the monitor sees them, whatever the device reports natively.
namespace ModemLine {
inline constexpr uint32_t Cts = 0x10;   // speed sensor
inline constexpr uint32_t Dsr = 0x20;   // injector, on while open
inline constexpr uint32_t Ring = 0x40;
inline constexpr uint32_t Dcd = 0x80;
inline constexpr uint32_t All = Cts | Dsr | Ring | Dcd;
}  // namespace ModemLine

// How many transitions each line has made, as the driver counted them: it sees every edge,
// however short, where the monitor only sees the lines when it reads them. Where the count starts
// is the device's affair (a driver counts from its own start); only differences between two reads
// are used, modulo 2^32.
struct EdgeCounts {
    uint32_t cts = 0;
    uint32_t dsr = 0;
};

class LineDevice {
public:
    virtual ~LineDevice() = default;
    // Chooses which lines end a wait (ModemLine bits). Nobody checks whether it worked: a device
    // that cannot honour it fails its waits instead.
    virtual void setWaitMask(uint32_t lines) = 0;
    // Blocks with no time-out until one of the chosen lines changes. False when the wait failed.
    virtual bool waitForChange() = 0;
    // The current modem-status bits (ModemLine), or nothing when the read failed.
    virtual std::optional<uint32_t> readStatus() = 0;
    // The edge counters as they stood at the latest successful readStatus(), taken together with
    // its lines; nothing when the device keeps no counters.
    virtual std::optional<EdgeCounts> edgeCounts() const { return std::nullopt; }
    // What tells this device apart from another that later takes the same name (a replugged USB
    // adapter, a new pseudo-terminal); empty when the device cannot say.
    virtual std::string identity() const { return {}; }
    // The time of the latest successful readStatus() as the device knows it, for a device that plays
    // back reads recorded earlier: the monitor then times the edges by the moments they were
    // recorded, not by when this host got round to reading them. nullptr (every live device): the
    // monitor's own clock tells the time.
    virtual Clock* readClock() { return nullptr; }
    // Why the latest failed wait or status read failed, in a few words ("ioctl(TIOCMGET) failed:
    // Input/output error"); empty when the device cannot say.
    virtual std::string failure() const { return {}; }
};

// Opens a device by name. The monitor keeps the opener so that it can reopen the same name after
// the device went away.
class LineDeviceOpener {
public:
    virtual ~LineDeviceOpener() = default;
    // Never blocks; nullptr when the name opens nothing.
    virtual std::unique_ptr<LineDevice> open(const std::string& name) = 0;
    // The same, and when nothing opens, `failure` says why in a few words. The dashboard says it
    // once; an opener that cannot tell leaves the general words.
    virtual std::unique_ptr<LineDevice> openExplained(const std::string& name, std::string& failure)
    {
        std::unique_ptr<LineDevice> device = open(name);
        if (!device)
            failure = "nothing opens under that name";
        return device;
    }
};

// "sim", "sim:<profile>" and "sim:<profile>:<seconds>" open the simulated vehicle with the
// calibration the store holds at that moment; "replay:FILE" plays a recording of the lines back
// (acquisition/line_recording.h; a file that is refused is said on stderr); every other name is a
// serial device path.
class SystemLineDeviceOpener : public LineDeviceOpener {
public:
    explicit SystemLineDeviceOpener(MeasurementStore& store) : store_(store) {}
    std::unique_ptr<LineDevice> open(const std::string& name) override;
    std::unique_ptr<LineDevice> openExplained(const std::string& name, std::string& failure) override;

private:
    MeasurementStore& store_;
};

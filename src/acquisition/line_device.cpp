/*
 * Turns a port name into a line device by its prefix: a simulated vehicle, a replayed recording
 * or, failing both, a serial port. The work is in openExplained, which hands the reason for a
 * refusal to its caller; open wraps it and drops the reason except for recordings.
 */
#include "acquisition/line_device.h"

#include <cstdio>

#include "acquisition/line_recording.h"
#include "acquisition/linux_serial_port.h"
#include "acquisition/measurement_store.h"
#include "acquisition/simulated_vehicle.h"

std::unique_ptr<LineDevice> SystemLineDeviceOpener::openExplained(const std::string& name, std::string& failure)
{
    if (name == "sim" || name.rfind("sim:", 0) == 0) {
        // "sim" and "sim:" both give an empty drive name, while "sim:stress:60" gives "stress:60".
        const std::optional<SimulatedDrive> drive =
            simulatedDriveFromName(name.size() > 4 ? name.substr(4) : std::string());
        if (!drive) {
            failure = "not a simulated drive this program knows";
            return nullptr;
        }
        // The calibration is loaded once here, so a reopened simulation takes the values the store
        // holds then.
        return std::make_unique<SimulatedVehicle>(drive->profile, store_.metresPerPulse.load(),
                                                  store_.litresPerSecond.load(), drive->seconds);
    }
    if (name.rfind("replay:", 0) == 0) {
        std::unique_ptr<LineDevice> device = openReplay(name.substr(7), &failure);
        if (!device)
            failure = "refused: " + failure;
        return device;
    }
    return openLinuxSerialPort(name, &failure);
}

// Serial failures stay silent here; a caller that wants their reason uses openExplained.
std::unique_ptr<LineDevice> SystemLineDeviceOpener::open(const std::string& name)
{
    std::string failure;
    std::unique_ptr<LineDevice> device = openExplained(name, failure);
    // A refused recording would otherwise look like a port that did not open, with no reason.
    if (!device && name.rfind("replay:", 0) == 0)
        std::fprintf(stderr, "varnok: %s: %s\n", name.c_str(), failure.c_str());
    return device;
}

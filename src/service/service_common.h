// What the service tool's commands share: their signature, the settings as the tool reads them
// (every value reported as it stands, nothing ended on a missing or bad value), and number input
// that takes any decimal separator.
//
// Threads: the tool's main thread.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

struct MeasurementStore;

// Each command takes its own arguments (without the command name) and returns the exit status.
// Messages for the user go to stderr with "varnokctl: " in front; results go to stdout.
using Arguments = std::vector<std::string>;

int runStatus(const Arguments& args);
int runWatch(const Arguments& args);
int runRecord(const Arguments& args);
int runSalvage(const Arguments& args);
int runFillUp(const Arguments& args);
int runCalibrate(const Arguments& args);
int runInitRoot(const Arguments& args);
int runReport(const Arguments& args);

// Thrown by a command for a refusal: the message goes to stderr and the tool exits with 1.
struct ToolError {
    std::string message;
};

// A value of the settings file: its text, and the number when it converts with the locale's
// separator (the same rule the dashboard reads it by).
struct SettingValue {
    std::string text;
    std::optional<double> number;
    std::string error;  // why it does not convert
};

struct ToolSettings {
    std::string path;
    std::string port;
    SettingValue kDist, kRashod, dist, rashod, tim, impulsSpeed;
};

// An error's text followed by those of the errors nested in it (the reason a file could not be
// read or written).
std::string withReasons(const std::exception& error);

// Reads the settings file of the drive root. Throws ToolError when there is none or it cannot be
// read.
ToolSettings readToolSettings();

// The value or a ToolError naming the key and why it does not convert.
double required(const SettingValue& value, const std::string& key);

// A number the user typed, with the locale's decimal separator, a point or a comma. Throws ToolError.
double parseUserNumber(const std::string& text, const std::string& what);

// Puts the calibration into the store where it converts, so that the simulated vehicle drives
// with it; returns false when either does not.
bool loadCalibration(const ToolSettings& settings, MeasurementStore& store);

// A number as the settings file writes it: fifteen digits in the locale's separator.
std::string settingsNumber(double value);

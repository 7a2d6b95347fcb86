// What the service tool's commands share: their signature, the settings as the tool reads them
// (every value reported as it stands, nothing ended on a missing or bad value), and number input
// that takes any decimal separator.
//
// Threads: the tool's main thread.
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct MeasurementStore;

// The words after the command name, as typed.
using Arguments = std::vector<std::string>;

// A command's arguments once the options are taken out (GNU conventions: options anywhere,
// "--opt=value" or "--opt value", unambiguous abbreviations, "--" ends the options).
struct CommandLine {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // option name without "--" -> its value (the last given)
    std::set<std::string> flags;
    bool help = false;
    bool version = false;

    bool has(const std::string& flag) const { return flags.count(flag) > 0; }
    std::optional<std::string> value(const std::string& option) const;
};

// An option of a command: its long name and, for one that takes a value, the value's name.
struct OptionRule {
    const char* name;
    const char* valueName;  // nullptr for a flag
};

// "; did you mean 'status'?" for a word that is not one of `known` but near one of them, else "":
// the names it begins (an abbreviation, "stat"), or else those a slip or two of the keys away
// (a letter wrong, missing, extra, or two swapped: "staus", "--prise"; one slip for a word of up to
// four letters, two for a longer one), the nearest only. Several are joined by "or".
std::string didYouMean(const std::string& typed, const std::vector<std::string>& known);

// Parses the command's words (never exits, never prints). A --help or --version anywhere before
// "--" wins over everything else. Throws UsageError for an unknown option (with the option it is
// near, see didYouMean), a missing value or a value given to a flag.
CommandLine parseCommandLine(const Arguments& args, const std::vector<OptionRule>& options);

// Each command takes its parsed arguments and returns the exit status. Messages for the user go
// to stderr with "varnokctl: " in front; results go to stdout.
int runStatus(const CommandLine& args);
int runWatch(const CommandLine& args);
int runRecord(const CommandLine& args);
int runSalvage(const CommandLine& args);
int runFillUp(const CommandLine& args);
int runCalibrate(const CommandLine& args);
int runInitRoot(const CommandLine& args);
int runReport(const CommandLine& args);

// Thrown by a command for a refusal: the message goes to stderr and the tool exits with 1.
struct ToolError {
    std::string message;
};

// Thrown for a mistake in the command line itself (an unknown option, a missing or extra
// argument, a value that is no number or date or lies beyond its bound): the message and a
// pointer to the command's --help go to stderr, and the tool exits with 2, before any file is
// touched.
struct UsageError {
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

// A value's text converted as the tool reads the settings file (an integer, or a decimal in the
// locale's separator).
SettingValue settingValueOf(const std::string& text, bool integer);

// An error's text followed by those of the errors nested in it (the reason a file could not be
// read or written).
std::string withReasons(const std::exception& error);

// Reads the settings file of the drive root. Throws ToolError when there is none or it cannot be
// read.
ToolSettings readToolSettings();

// The value or a ToolError naming the key and why it does not convert.
double required(const SettingValue& value, const std::string& key);

// A number the user typed, with the locale's decimal separator, a point or a comma. Throws UsageError.
double parseUserNumber(const std::string& text, const std::string& what);

// Puts the calibration into the store where it converts, so that the simulated vehicle drives
// with it; returns false when either does not.
bool loadCalibration(const ToolSettings& settings, MeasurementStore& store);

// A number as the settings file writes it: fifteen digits in the locale's separator.
std::string settingsNumber(double value);

// The locale the numbers are read in, as the environment names it (LC_ALL, LC_NUMERIC, LANG).
std::string localeName();

// JSON for the --json outputs: a string with its escapes, always valid UTF-8 (a byte that is no part
// of a UTF-8 character becomes U+FFFD, a C1 control is escaped), and a number with a point whatever
// the locale (null when absent or not finite).
std::string jsonString(const std::string& text);
std::string jsonNumber(std::optional<double> value);

// The few file-system calls the settings batch needs. One implementation per platform
// (settings_file_posix.cpp); the rest of the settings code makes no system calls.
//
// Threads: whichever thread runs the batch (the UI thread); no shared state.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

// A system call that failed, naming the call and the path: "rename(/a/.VARNOK.ini.tmp, /a/VARNOK.ini):
// Read-only file system". It travels nested inside the EIniFileException the driver sees.
class SettingsFileError : public std::runtime_error {
public:
    SettingsFileError(const std::string& call, const std::string& path, int error);
    int error() const { return error_; }

private:
    int error_;
};

namespace settingsfile {

// True when something other than a directory exists at `path`.
bool exists(const std::string& path);

// The whole file, or nothing when it does not exist. Throws SettingsFileError when it exists but
// cannot be read, so a later write never replaces a file whose content we did not see.
std::optional<std::string> readAll(const std::string& path);

// Throws SettingsFileError when a write to `path` would be refused: the file (when it exists) has
// no write permission in its mode bits (read-only, even for root, as a read-only attribute is) or
// is not writable for this process, or its folder is not writable (the replace needs a temporary
// file beside it).
// A symbolic link is checked at its target.
void checkWritable(const std::string& path);

// Replaces the file's content so that after a crash or power loss at any moment the path holds
// either the old bytes or the new, never a mix: a temporary file in the same folder is written and
// synced, renamed over the path, and the folder is synced. A path that is a symbolic link is
// replaced at the link's target, so the link stays. The file keeps its permission bits
// (and its owner, when the process may set it). Throws SettingsFileError naming the failed call.
void replaceAtomically(const std::string& path, const std::string& bytes);

}  // namespace settingsfile

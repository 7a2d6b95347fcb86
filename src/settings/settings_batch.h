// One short-lived use of the settings file: read keys, write keys, release.
//
// Threads: UI thread (every batch runs there); a batch is never shared.
//
// The file is read once when the batch is made; writes change the batch's copy; release puts the
// copy on disk by atomic replace, and only when something was written. A power cut at any moment
// leaves the file with the content of the last completed release.
//
// Where a refusal surfaces: writeString checks that the write can be done (the file's mode grants
// write permission, the process may write the file and its folder, the file was readable) and
// raises EIniFileException "Unable to write to <path>" at once, so a caller's later writes do not
// happen. A failure that only shows when the file is replaced raises the same exception from
// release(). The underlying system error is nested in it (std::nested_exception).
// The destructor releases as well but swallows any failure: callers that must see a write error
// (the exit path) call release() themselves.
#pragma once

#include "settings/ini_document.h"

#include <exception>
#include <string>
#include <string_view>

class SettingsBatch {
public:
    explicit SettingsBatch(std::string path);
    ~SettingsBatch();
    SettingsBatch(SettingsBatch&& other) noexcept;
    SettingsBatch& operator=(SettingsBatch&&) = delete;
    SettingsBatch(const SettingsBatch&) = delete;
    SettingsBatch& operator=(const SettingsBatch&) = delete;

    const std::string& path() const { return path_; }
    // Whether a file was at the path when the batch was made.
    bool fileExists() const { return fileExisted_; }

    // The value of the key, blanks around it removed; the default when the section or key is
    // missing (or the file is missing or unreadable).
    std::string readString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    void writeString(std::string_view section, std::string_view key, std::string_view value);
    void release();

private:
    [[noreturn]] void refuseWrite() const;

    std::string path_;
    IniDocument document_;
    bool fileExisted_ = false;
    std::exception_ptr readFailure_;  // set when the file exists but could not be read
    bool dirty_ = false;
};

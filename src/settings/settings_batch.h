// One short-lived use of the settings file: read keys, write keys, release.
//
// Threads: UI thread (every batch runs there); a batch is never shared.
//
// The file is read once when the batch is made; writes change the batch's copy and are remembered;
// release puts them on disk by atomic replace, and only when something was written. When the file
// changed on disk since the batch read it (someone edited it while the program ran), release reads
// it again and applies the batch's writes to that content, so only the batch's own keys change.
// A power cut at any moment leaves the file with the content of the last completed release.
//
// Where a refusal surfaces: writeString checks that the write can be done (the file's mode grants
// write permission, the process may write the file and its folder, the file was readable) and
// raises EIniFileException "Unable to write to <path>" at once, so a caller's later writes do not
// happen. release() checks again just before the replace (the file may have been made read-only
// meanwhile) and raises the same exception for that and for any failure of the replace. The
// underlying system error is nested in it (std::nested_exception).
// A refusal from release() means the file was not changed, and the batch never writes again: its
// later writes are refused and its destructor does nothing. A failure after the new content is in
// place (syncing the folder) is no refusal: the save happened, the error goes to stderr.
// The destructor releases as well but swallows any failure: callers that must see a write error
// (the exit path) call release() themselves.
#pragma once

#include "settings/ini_document.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace settingsfile {
class EditLock;
}

class SettingsBatch {
public:
    explicit SettingsBatch(std::string path);
    // For a batch whose writes come from what it read (a rewrite of values in another form): it
    // holds the settings file's edit lock (settingsfile::EditLock) from before its read to its
    // release, so no other program's save lands in between. Never for a batch whose owner waits on
    // another program that saves meanwhile (the dashboard, asked by the service tool): that save
    // would wait for the lock. Every other batch holds the lock only inside release(), from the
    // fresh read to the rename.
    struct WholeSpan {};
    SettingsBatch(std::string path, WholeSpan);
    ~SettingsBatch();
    SettingsBatch(SettingsBatch&& other) noexcept;
    SettingsBatch& operator=(SettingsBatch&&) = delete;
    SettingsBatch(const SettingsBatch&) = delete;
    SettingsBatch& operator=(const SettingsBatch&) = delete;

    const std::string& path() const { return path_; }
    // Whether a file was at the path when the batch was made.
    bool fileExists() const { return fileExisted_; }
    // Whether the file, when it exists, could be read. When not, every read gives its default.
    bool fileReadable() const { return !readFailure_; }
    // Raises EIniFileException "Unable to read <path>", the system error nested, when the file
    // exists but could not be read; does nothing otherwise.
    void checkReadable() const;
    // The number of names (hard links) the file had when read; 0 when it was not read.
    unsigned long linkCount() const { return linkCount_; }

    // The value of the key, blanks around it removed; the default when the section or key is
    // missing (or the file is missing or unreadable).
    std::string readString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    void writeString(std::string_view section, std::string_view key, std::string_view value);
    // The file's section headers that lack their closing bracket, by line (IniDocument).
    std::vector<std::size_t> unclosedHeaderLines() const { return document_.unclosedHeaderLines(); }
    void release();

private:
    struct Write {
        std::string section, key, value;
    };

    void read();
    [[noreturn]] void refuseWrite() const;
    // The bytes to put on disk: the batch's copy, or the writes applied to the file as it is now
    // when it changed since the batch read it.
    std::string contentToWrite() const;

    std::string path_;
    IniDocument document_;
    std::string readBytes_;  // the file as the batch read it
    bool fileExisted_ = false;
    unsigned long linkCount_ = 0;
    std::exception_ptr readFailure_;  // set when the file exists but could not be read
    std::vector<Write> writes_;       // in the order made, for applying to a fresh copy
    bool dirty_ = false;
    bool spent_ = false;              // a release failed: this batch writes nothing more
    std::unique_ptr<settingsfile::EditLock> spanLock_;  // held from the read (WholeSpan) until release
};

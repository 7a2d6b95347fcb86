// The few file-system calls the settings batch needs. One implementation per platform
// (settings_file_posix.cpp); the rest of the settings code makes no system calls.
//
// Threads: whichever thread runs the batch (the UI thread); no shared state but the table of
// system calls below, which only tests change, and only while no batch runs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>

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

// The calls of the replace whose failure changes what the driver is told. They go through this
// table so that a test can make one of them fail on cue (an EIO from fsync cannot be had from a
// healthy disk); the program never changes it.
struct SystemCalls {
    std::function<int(int fd)> fsync;
    std::function<int(const char* from, const char* to)> rename;
    std::function<int(int fd, const char* name, const void* value, std::size_t size, int flags)> fsetxattr;
};
SystemCalls& systemCalls();

// True when something other than a directory exists at `path`. When the answer is no for a reason
// other than "no such file" (a folder we may not search, a loop of links), `error` receives it.
bool exists(const std::string& path, int* error = nullptr);

// The whole file and the number of names (hard links) it has, or nothing when it does not exist.
struct Content {
    std::string bytes;
    unsigned long links = 1;
};

// Throws SettingsFileError when the file exists but cannot be read, so a later write never
// replaces a file whose content we did not see.
std::optional<Content> readAll(const std::string& path);

// Throws SettingsFileError when a write to `path` would be refused: the file (when it exists) has
// no write permission in its mode bits (read-only, even for root, as a read-only attribute is) or
// is not writable for this process, or its folder is not writable (the replace needs a temporary
// file beside it).
// A symbolic link is checked at its target.
void checkWritable(const std::string& path);

// Replaces the file's content so that after a crash or power loss at any moment the path holds
// either the old bytes or the new, never a mix: a temporary file in the same folder is written and
// synced, renamed over the path, and the folder is synced. A path that is a symbolic link is
// replaced at the link's target, so the link stays; a dangling link gets its target created.
// The file keeps its permission bits, its group (when the process may set it, always as root),
// its owner (as root) and its extended attributes, POSIX ACLs among them.
// Throws SettingsFileError naming the failed call when the content was not replaced. Once the
// rename has happened the save has happened: a failure to sync the folder after it is retried
// once and then only printed on stderr.
void replaceAtomically(const std::string& path, const std::string& bytes);

// The settings file's edit lock: every read-modify-write of the file, in the dashboard and in the
// service tool, holds it from the read it starts from to the rename that ends it, so that neither
// program's replace puts back what the other had just changed. An exclusive flock on the file
// itself (at a link's target), taken again on the new file when a holder replaced it meanwhile.
// A holder is waited for at most `waitMs`; any account that may read the file can lock it, so
// after the wait the edit goes on without the lock rather than not at all, and says so on stderr.
// A file that does not exist is not locked (nothing can be lost by creating it).
class EditLock {
public:
    EditLock(const std::string& path, int waitMs);
    ~EditLock();
    EditLock(const EditLock&) = delete;
    EditLock& operator=(const EditLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// How long a settings edit waits for another's: longer than a replace's fsync on a slow card.
inline constexpr int kEditLockWaitMs = 3000;

}  // namespace settingsfile

namespace settingsfile {

// A log that more than one program writes (the trip log: the dashboard and the service tool).
//
// The bytes of the regular file at `path`, nothing when it does not exist. Opened without blocking,
// so that a FIFO in its place cannot hold the caller, and refused when it is no regular file (a
// FIFO, a device, a folder) or longer than `maxBytes`. Throws SettingsFileError naming the call.
std::optional<std::string> readBounded(const std::string& path, std::size_t maxBytes);

// What editLocked does, decided from the file's bytes: keep its first `keep` bytes (all of them
// when npos) and append `append`, synced before it returns; or, given `replace`, put those bytes
// in the file's place atomically (replaceAtomically).
struct LockedEdit {
    std::size_t keep = std::string::npos;
    std::string append;
    std::optional<std::string> replace;
};

// Opens the regular file at `path` as readBounded does (creating it, mode 0644, when missing),
// holds an exclusive lock (flock) on it from before the read to after the write, and applies what
// `decide` says of its bytes. Every writer of the file goes through here, so no append lands
// between another writer's read and its replace. A holder is waited for at most `lockWaitMs`
// (then flock fails with EWOULDBLOCK), so neither the dashboard's reset nor its exit can hang
// on a stuck tool. A writer that waited while another replaced the file edits the new one. A file
// created here is made durable in its folder too. An exception from `decide` leaves the file as it was.
void editLocked(const std::string& path, std::size_t maxBytes, int lockWaitMs,
                const std::function<LockedEdit(const std::string& bytes)>& decide);

}  // namespace settingsfile

// The files the tool writes where the technician names them (report's --png and --csv, record's
// FILE). A name given from inside the drive root, or a link, can lead to one of the root's own files
// (`report --csv trips.csv` run there would put a fuel-app CSV in the trip log's place): those are
// told by the file they lead to, not by the name. A report's output is written whole or not at all.
//
// Every refusal to write names the file and the system's reason ("cannot write PATH: No space left
// on device").
//
// Threads: the tool's main thread; a RecordingFile copies on a thread of its own.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The name of the drive root's file that `path` leads to, or nothing when it leads to none (or to
// nothing). The root's files are those its folder holds directly, folders aside (VARNOK.ini,
// trips.csv, the cue sounds, the gamma tools, recordings kept there); they are compared by device
// and inode, through symbolic links on both sides, so a hard link or a link elsewhere is caught.
std::optional<std::string> driveRootFileAt(const std::string& path);

// Refuses (ToolError "cannot write PATH: why") a file that could not be made where it is named:
// its folder is missing, no folder, or not this user's to write in. A device or a FIFO already
// there is written to as it is, and needs no folder. Asked before any work, so a name that cannot
// be written is not found out after it.
void checkOutputFolder(const std::string& path);

// Refuses (ToolError) an output that is one of the drive root's files, or a folder, or one that
// checkOutputFolder refuses. `option` names it in the message ("--csv").
void checkOutputFile(const std::string& option, const std::string& path);

// Puts `bytes` in the place of the file at `path` as the settings file is saved: a temporary file in
// the target's folder, synced and renamed over it, so a write that fails part way (a full card)
// leaves the old file whole; a link stays a link, a file keeps its permissions. A device or a FIFO
// (/dev/stdout, a pipe) cannot be replaced and is written to as it is. Throws ToolError
// "cannot write PATH: why".
void writeOutputFile(const std::string& path, const std::string& bytes);

// A recording's file (record's FILE, salvage's NEW_FILE), written by this tool's own calls so that
// a failed write is told with its reason: the format's writer (acquisition/line_recording.h) keeps
// only that a write failed, so it writes into a pipe, and a thread of this object copies what comes
// through into the file, keeping the first failure's reason.
class RecordingFile {
public:
    enum class Create { New, Replace };
    // Opens the file: a new one (refused when a file of that name is there), or one replacing
    // (truncating) what is there. Throws ToolError "cannot write PATH: why", or for a new one
    // "PATH exists already; " and what to do instead.
    RecordingFile(const std::string& path, Create how, const std::string& whenExists = "name a new file");
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // The name the format's writer is to open: the pipe's writing end, /proc/self/fd/N.
    std::string writerPath() const;
    // Whether a write to the file failed (any thread): a recording can stop at once.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Once the writer has closed its end (its finish, or its end): waits until everything reached the
    // file and closes it.
    // Throws ToolError "cannot write PATH: why" when a write or the close failed.
    void close();
    // Removes the file (a copy that failed part way is no copy).
    void remove();

private:
    void copy();

    std::string path_;
    int fileFd_ = -1;
    int readFd_ = -1;
    int writeFd_ = -1;
    std::thread copier_;
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::string failure_;  // under mutex_
};

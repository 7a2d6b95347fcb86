// The files the tool writes where the technician names them (report's --png and --csv, record's
// FILE). A name given from inside the drive root, or a link, can lead to one of the root's own files
// (`report --csv trips.csv` run there would put a fuel-app CSV in the trip log's place): those are
// told by the file they lead to, not by the name. A report's output is written whole or not at all.
//
// Threads: the tool's main thread.
#pragma once

#include <optional>
#include <string>

// The name of the drive root's file that `path` leads to, or nothing when it leads to none (or to
// nothing). The root's files are those its folder holds directly, folders aside (VARNOK.ini,
// trips.csv, the cue sounds, the gamma tools, recordings kept there); they are compared by device
// and inode, through symbolic links on both sides, so a hard link or a link elsewhere is caught.
std::optional<std::string> driveRootFileAt(const std::string& path);

// Refuses (ToolError) an output that is one of the drive root's files, or a folder. `option` names
// it in the message ("--csv").
void checkOutputFile(const std::string& option, const std::string& path);

// Puts `bytes` in the place of the file at `path` as the settings file is saved: a temporary file in
// the target's folder, synced and renamed over it, so a write that fails part way (a full card)
// leaves the old file whole; a link stays a link, a file keeps its permissions. A device or a FIFO
// (/dev/stdout, a pipe) cannot be replaced and is written to as it is. Throws ToolError
// "cannot write PATH: why".
void writeOutputFile(const std::string& path, const std::string& bytes);

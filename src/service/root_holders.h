// Which processes run a dashboard on a drive root, for the tool's status. Every dashboard holds an
// open-file-description read lock on its drive root folder for as long as it runs (settings/
// save_request.h): that lock, not a thread's name or a command line, tells this root's dashboard
// from another root's on the same machine.
//
// Threads: the tool's main thread.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

struct DriveRootHolders {
    bool held = false;       // some process holds the lock (the kernel says so to anyone)
    std::vector<pid_t> pids;  // those this user may see: its own processes, or all of them as root
};

// The holders of the dashboards' lock on `folder`. An OFD lock names no process (F_OFD_GETLK and
// /proc/locks say -1), so each process's open files are looked through (/proc/PID/fdinfo lists
// the locks held through each), as the save request does.
DriveRootHolders driveRootHolders(const std::string& folder);

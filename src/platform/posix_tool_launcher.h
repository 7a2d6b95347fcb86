// The real tool launcher: starts a program by its path with posix_spawn, argv[0] only, no shell,
// the environment and working directory of this process, and returns at once.
//
// Threads: UI thread calls launch; each started tool gets a small detached reaper thread that
// waits for that one child (waitpid on its pid) so that no zombie is left, without a SIGCHLD
// handler that could steal the exit status of children other parts of the process start.
//
// Failures (no such file, not executable, no memory for the reaper) are not reported beyond the
// return value; when no reaper thread can be made the child is left for the end of the process.
#pragma once

#include "platform/platform.h"

#include <string>

class PosixToolLauncher : public ToolLauncher {
public:
    // True when the program was started (its image was executed), false otherwise.
    bool launch(const std::string& path) override;
};

#include "platform/posix_tool_launcher.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

void reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool PosixToolLauncher::launch(const std::string& path)
{
    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) != 0)
        return false;
    // The tool is a program of its own: it starts with no blocked signals and default handlers,
    // whatever this process (Qt, the monitor thread) has set up for itself.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Only stdin, stdout and stderr go to the tool: it has no business with the serial device or
    // the settings file, and a tool that lingers must not keep them open.
    posix_spawn_file_actions_t actions;
    const bool haveActions = ::posix_spawn_file_actions_init(&actions) == 0;
    if (haveActions)
        ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    // glibc reports a failed exec (missing file, no execute permission) here, with no child left.
    const int rc = ::posix_spawn(&pid, path.c_str(), haveActions ? &actions : nullptr, &attr, argv, environ);

    if (haveActions)
        ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return false;

    try {
        std::thread(reap, pid).detach();
    } catch (...) {
        // No thread to be had: the child stays a zombie until this process ends, which is harmless
        // next to failing the caller.
    }
    return true;
}

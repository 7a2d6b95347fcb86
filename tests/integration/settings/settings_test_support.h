// Helpers for the settings tests that use real files: a private temporary folder, whole-file
// reads and writes, and fakes of the dialogs and process-end seams.
#pragma once

#include "platform/exceptions.h"
#include "platform/platform.h"
#include "settings/settings_file.h"
#include "../../support/fake_platform.h"
#include "../../support/temp_files.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace settingstest {

// Settings tests name their folders after themselves.
class TempDir : public testfiles::TempDir {
public:
    TempDir() : testfiles::TempDir("varnok-settings") {}
};

using testfiles::readFile;
using testfiles::writeFile;

// The message of the EIniFileException a call raises ("(no exception)" when none), and the system
// error nested in it.
struct Refusal {
    std::string message = "(no exception)";
    std::string cause;
};

inline Refusal refusalOf(const std::function<void()>& f)
{
    Refusal r;
    try {
        f();
    } catch (const EIniFileException& e) {
        r.message = e.what();
        try {
            std::rethrow_if_nested(e);
        } catch (const std::exception& cause) {
            r.cause = cause.what();
        }
    }
    return r;
}

inline std::string golden(const std::string& name)
{
    const std::string bytes = readFile(std::string(VARNOK_SETTINGS_GOLDEN_DIR) + "/" + name);
    if (bytes.empty())
        throw std::runtime_error("missing golden file " + name);
    return bytes;
}

using testfakes::FakeDialogs;
using testfakes::FakeProcessEnd;
using testfakes::ShownMessage;

// Runs `body` in a child process and returns its exit status (77 by convention: the place could
// not be set up, so the test skips).
inline int inChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A real other user: the child drops root for these ids (they need no entry in /etc/passwd).
struct Credentials {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // supplementary groups
};

inline int asUser(const Credentials& who, const std::function<int()>& body)
{
    return inChild([&] {
        if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setgid(who.gid) != 0
            || ::setuid(who.uid) != 0)
            return 77;
        return body();
    });
}

// Swaps in failing system calls for one test and puts the real ones back after it.
class SystemCallsOverride {
public:
    SystemCallsOverride() : saved_(settingsfile::systemCalls()) {}
    ~SystemCallsOverride() { settingsfile::systemCalls() = saved_; }
    SystemCallsOverride(const SystemCallsOverride&) = delete;
    SystemCallsOverride& operator=(const SystemCallsOverride&) = delete;
    settingsfile::SystemCalls& calls() { return settingsfile::systemCalls(); }
    const settingsfile::SystemCalls& real() const { return saved_; }

private:
    settingsfile::SystemCalls saved_;
};

}  // namespace settingstest

// Helpers for the settings tests that use real files: a private temporary folder, whole-file
// reads and writes, and fakes of the dialogs and process-end seams.
#pragma once

#include "platform/platform.h"
#include "settings/settings_file.h"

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

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnok-settings-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path_))
            names.push_back(e.path().filename().string());
        return names;
    }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

inline std::string golden(const std::string& name)
{
    const std::string bytes = readFile(std::string(VARNOK_SETTINGS_GOLDEN_DIR) + "/" + name);
    if (bytes.empty())
        throw std::runtime_error("missing golden file " + name);
    return bytes;
}

struct ShownMessage {
    std::string text, caption;
    MessageIcon icon;
};

class FakeDialogs : public Dialogs {
public:
    void showMessage(const std::string& text, const std::string& caption, MessageIcon icon) override
    {
        shown.push_back({text, caption, icon});
    }
    std::vector<ShownMessage> shown;
};

class FakeProcessEnd : public ProcessEnd {
public:
    [[noreturn]] void endProcess() override
    {
        ++calls;
        throw ProcessEndRequested{};
    }
    int calls = 0;
};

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

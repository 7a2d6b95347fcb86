// POSIX (Linux) implementation of settings_file.h. Every call reads errno at once, retries EINTR
// where the call can be interrupted, and names itself when it fails.
#include "settings/settings_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <string_view>

SettingsFileError::SettingsFileError(const std::string& call, const std::string& path, int error)
    : std::runtime_error(call + "(" + path + "): " + std::strerror(error)), error_(error)
{
}

namespace settingsfile {
namespace {

[[noreturn]] void fail(const char* call, const std::string& path, int error)
{
    throw SettingsFileError(call, path, error);
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

template <typename F>
auto retryEintr(F f)
{
    for (;;) {
        auto r = f();
        if (r != -1 || errno != EINTR)
            return r;
    }
}

// Closes on every path out; close errors on a read-only or already-synced descriptor carry no
// information we could act on.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

void writeAll(int fd, const std::string& bytes, const std::string& path)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            const int e = errno;
            if (e == EINTR)
                continue;
            fail("write", path, e);
        }
        done += static_cast<std::size_t>(n);
    }
}

void syncFolder(const std::string& folder)
{
    Fd dir(retryEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (dir.fd < 0) {
        const int e = errno;
        fail("open", folder, e);
    }
    if (retryEintr([&] { return ::fsync(dir.fd); }) != 0) {
        const int e = errno;
        // Some file systems cannot sync a directory and say so; the rename is then as durable
        // as they make it.
        if (e != EINVAL && e != EROFS)
            fail("fsync", folder, e);
    }
}

// A settings file kept elsewhere and linked into the drive root is updated where it lives: the
// replace works on the link's target, so the link stays a link. A dangling link is left as it is
// (writing creates the file at the link's own path).
std::string replaceTarget(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string target(resolved);
    std::free(resolved);
    return target;
}

std::string baseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporary files are named ".<name>.tmp.<pid>.<n>" so that a later save can tell whose they are.
std::string temporaryPrefix(const std::string& path)
{
    std::string prefix(1, '.');
    prefix.append(baseName(path)).append(".tmp.");
    return prefix;
}

std::string temporaryName(const std::string& folder, const std::string& path)
{
    static std::atomic<unsigned> counter{0};
    return folder + "/" + temporaryPrefix(path) + std::to_string(::getpid()) + "."
           + std::to_string(counter.fetch_add(1));
}

// A process killed in the short moment between naming its finished temporary file and renaming
// it leaves that file behind. Each successful save removes such files of processes that no longer
// exist, so they never pile up. Best effort: a failure here costs only a stray file.
void removeStaleTemporaries(const std::string& folder, const std::string& path)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const std::string prefix = temporaryPrefix(path);
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.substr(0, prefix.size()) != prefix)
            continue;
        const std::string_view rest = name.substr(prefix.size());
        long long pid = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (ec != std::errc() || end == rest.data() || *end != '.' || pid <= 0 || pid == self)
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> readAll(const std::string& path)
{
    // Non-blocking, so that a FIFO or a device put in the file's place cannot hang the UI thread.
    Fd f(retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
    if (f.fd < 0) {
        const int e = errno;
        if (e == ENOENT)
            return std::nullopt;
        fail("open", path, e);
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
        const int e = errno;
        fail("fstat", path, e);
    }
    if (!S_ISREG(st.st_mode))
        fail("fstat (not a regular file)", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
        if (n < 0) {
            const int e = errno;
            if (e == EINTR)
                continue;
            fail("read", path, e);
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

void checkWritable(const std::string& linkOrPath)
{
    const std::string path = replaceTarget(linkOrPath);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            fail("stat", path, EISDIR);
        // Root passes access(W_OK) whatever the mode says; a file nobody may write is read-only
        // for us too, as the read-only attribute was on the original system.
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            fail("stat (no write permission)", path, EACCES);
        if (::access(path.c_str(), W_OK) != 0) {
            const int e = errno;
            fail("access", path, e);
        }
    } else {
        const int e = errno;
        if (e != ENOENT)
            fail("stat", path, e);
    }
    const std::string folder = folderOf(path);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        const int e = errno;
        fail("access", folder, e);
    }
}

namespace {

// Mode and owner of the file being replaced, carried over to its replacement.
void takeOver(int fd, const struct stat* old, const std::string& what)
{
    if (!old)
        return;
    if (::fchmod(fd, old->st_mode & 07777) != 0) {
        const int e = errno;
        fail("fchmod", what, e);
    }
    // Keeps the owner when we run as root on a file prepared by another user; a process that may
    // not change owners writes the file as its own, as any editor would.
    if (::geteuid() == 0 && (old->st_uid != 0 || old->st_gid != 0))
        (void)::fchown(fd, old->st_uid, old->st_gid);
}

void fillAndSync(int fd, const std::string& bytes, const struct stat* old, const std::string& what)
{
    takeOver(fd, old, what);
    writeAll(fd, bytes, what);
    if (retryEintr([&] { return ::fsync(fd); }) != 0) {
        const int e = errno;
        fail("fsync", what, e);
    }
}

void closeChecked(Fd& f, const std::string& what)
{
    // Linux releases the descriptor even when close reports EINTR: no retry.
    if (::close(f.release()) != 0) {
        const int e = errno;
        if (e != EINTR)
            fail("close", what, e);
    }
}

// An unnamed file first, so that a process killed while writing leaves nothing behind in the
// folder; it is given a name only once it is complete and synced. Returns that name, or nothing
// when the file system (or a missing /proc) does not allow it.
std::optional<std::string> writeUnnamedThenLink(const std::string& folder, const std::string& path,
                                                const std::string& bytes, const struct stat* old)
{
    Fd tmp(retryEintr([&] { return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); }));
    if (tmp.fd < 0) {
        const int e = errno;
        if (e == EOPNOTSUPP || e == EISDIR || e == EINVAL)
            return std::nullopt;
        fail("open(O_TMPFILE)", folder, e);
    }
    fillAndSync(tmp.fd, bytes, old, folder + " (unnamed temporary file)");
    const std::string procPath = "/proc/self/fd/" + std::to_string(tmp.fd);
    for (int attempt = 0;; ++attempt) {
        std::string name = temporaryName(folder, path);
        if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            closeChecked(tmp, name);
            return name;
        }
        const int e = errno;
        if (e == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
            return std::nullopt;
        if (e != EEXIST || attempt > 100)
            fail("linkat", name, e);
    }
}

std::string writeNamed(const std::string& folder, const std::string& path, const std::string& bytes,
                       const struct stat* old)
{
    for (int attempt = 0;; ++attempt) {
        std::string name = temporaryName(folder, path);
        Fd tmp(retryEintr([&] { return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }));
        if (tmp.fd < 0) {
            const int e = errno;
            if (e != EEXIST || attempt > 100)
                fail("open", name, e);
            continue;
        }
        try {
            fillAndSync(tmp.fd, bytes, old, name);
            closeChecked(tmp, name);
        } catch (...) {
            ::unlink(name.c_str());
            throw;
        }
        return name;
    }
}

}  // namespace

void replaceAtomically(const std::string& linkOrPath, const std::string& bytes)
{
    const std::string path = replaceTarget(linkOrPath);
    const std::string folder = folderOf(path);

    struct stat old {};
    const bool hadFile = ::stat(path.c_str(), &old) == 0;
    if (!hadFile) {
        const int e = errno;
        if (e != ENOENT)
            fail("stat", path, e);
    }
    const struct stat* previous = hadFile ? &old : nullptr;

    std::optional<std::string> temporary = writeUnnamedThenLink(folder, path, bytes, previous);
    if (!temporary)
        temporary = writeNamed(folder, path, bytes, previous);
    if (::rename(temporary->c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temporary->c_str());
        fail("rename", *temporary + " -> " + path, e);
    }
    syncFolder(folder);
    removeStaleTemporaries(folder, path);
}

}  // namespace settingsfile

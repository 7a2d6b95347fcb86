// POSIX (Linux) implementation of settings_file.h. Every call reads errno at once, retries EINTR
// where the call can be interrupted, and names itself when it fails.
#include "settings/settings_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string_view>
#include <vector>

SettingsFileError::SettingsFileError(const std::string& call, const std::string& path, int error)
    : std::runtime_error(call + "(" + path + "): " + std::strerror(error)), error_(error)
{
}

namespace settingsfile {

SystemCalls& systemCalls()
{
    static SystemCalls calls{
        [](int fd) { return ::fsync(fd); },
        [](const char* from, const char* to) { return ::rename(from, to); },
        [](int fd, const char* name, const void* value, std::size_t size, int flags) {
            return ::fsetxattr(fd, name, value, size, flags);
        },
    };
    return calls;
}

namespace {

[[noreturn]] void fail(const std::string& call, const std::string& path, int error)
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
    if (retryEintr([&] { return systemCalls().fsync(dir.fd); }) != 0) {
        const int e = errno;
        // Some file systems cannot sync a directory and say so; the rename is then as durable
        // as they make it.
        if (e != EINVAL && e != EROFS)
            fail("fsync", folder, e);
    }
}

std::string readLink(const std::string& link)
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            const int e = errno;
            fail("readlink", link, e);
        }
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

// A settings file kept elsewhere and linked into the drive root is updated where it lives: the
// replace works on the link's target, so the link stays a link. The chain of links is followed as
// the kernel follows it on open (a relative target counts from the link's own folder), and a
// dangling link leads to its missing target, where the save then creates the file: replacing the
// link itself by a regular file would quietly cut the tie the owner made.
std::string replaceTarget(const std::string& path)
{
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;  // a missing or unreachable path fails at the call that uses it
        if (hops == 40)  // the kernel's own limit on links in one lookup
            fail("readlink", path, ELOOP);
        const std::string target = readLink(current);
        if (target.empty())
            fail("readlink", current, ENOENT);
        current = target.front() == '/' ? target : folderOf(current) + "/" + target;
    }
}

std::string baseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporary files are named ".<name>.tmp.<pid>.<n>" so that a later save can tell whose they are.
// Only the start of a long name is used: the temporary name must fit where the target's name fits.
std::string temporaryPrefix(const std::string& path)
{
    constexpr std::size_t kNameBytes = 64;
    std::string prefix(1, '.');
    prefix.append(baseName(path).substr(0, kNameBytes)).append(".tmp.");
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

bool exists(const std::string& path, int* error)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return !S_ISDIR(st.st_mode);
    const int e = errno;
    if (error && e != ENOENT)
        *error = e;
    return false;
}

std::optional<Content> readAll(const std::string& path)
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
    Content content;
    content.links = static_cast<unsigned long>(st.st_nlink);
    std::string& bytes = content.bytes;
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
    return content;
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

constexpr const char* kAccessAcl = "system.posix_acl_access";

struct Attribute {
    std::string name, value;
};

// What the replacement must carry over from the file it replaces.
struct Original {
    struct stat st {};
    std::vector<Attribute> attributes;
    bool hasAccessAcl = false;
};

// Calls a size-query-then-fill xattr function until the buffer is large enough (the attribute
// can grow between the two calls). Returns -1 with errno set on failure.
template <typename F>
ssize_t fillGrowing(std::string& out, F call)
{
    for (;;) {
        const ssize_t size = call(nullptr, 0);
        if (size < 0)
            return -1;
        out.resize(static_cast<std::size_t>(size));
        const ssize_t n = call(out.data(), out.size());
        if (n >= 0) {
            out.resize(static_cast<std::size_t>(n));
            return n;
        }
        if (errno != ERANGE)
            return -1;
    }
}

// Every extended attribute of the file this process can see: the POSIX ACLs, user attributes,
// security labels. A file system without extended attributes has none to keep.
std::vector<Attribute> attributesOf(const std::string& path)
{
    std::string names;
    if (fillGrowing(names, [&](char* b, std::size_t n) { return ::llistxattr(path.c_str(), b, n); }) < 0) {
        const int e = errno;
        if (e == ENOTSUP)
            return {};
        fail("llistxattr", path, e);
    }
    std::vector<Attribute> attributes;
    for (std::size_t at = 0; at < names.size();) {
        const std::size_t end = names.find('\0', at);
        Attribute a;
        a.name = names.substr(at, end - at);
        at = end == std::string::npos ? names.size() : end + 1;
        if (a.name.empty())
            continue;
        const char* name = a.name.c_str();
        if (fillGrowing(a.value, [&](char* b, std::size_t n) { return ::lgetxattr(path.c_str(), name, b, n); }) < 0) {
            const int e = errno;
            if (e == ENODATA)
                continue;  // removed since it was listed
            fail("lgetxattr " + a.name, path, e);
        }
        attributes.push_back(std::move(a));
    }
    return attributes;
}

bool valueOnFile(int fd, const std::string& name, std::string& value)
{
    return fillGrowing(value, [&](char* b, std::size_t n) { return ::fgetxattr(fd, name.c_str(), b, n); }) >= 0;
}

// Owner, group, mode and extended attributes of the file being replaced, carried over to its
// replacement, so that nobody gains or loses a right by our save.
void takeOver(int fd, const Original* old, const std::string& what)
{
    if (!old)
        return;
    // Owner and group first: a change of owner may clear set-id bits, which the mode then restores.
    // Root keeps both. Anyone else keeps the group where they may set it (they are in it); the
    // file then becomes theirs, as with any editor. Where the group cannot be kept (EPERM), the
    // save still goes through with the user's own group, as before.
    const bool root = ::geteuid() == 0;
    if ((root && old->st.st_uid != ::geteuid()) || old->st.st_gid != ::getegid()) {
        if (::fchown(fd, root ? old->st.st_uid : static_cast<uid_t>(-1), old->st.st_gid) != 0) {
            const int e = errno;
            if (e != EPERM && e != EINVAL)  // EINVAL: an id this user namespace does not map
                fail("fchown", what, e);
        }
    }
    // A folder with a default ACL gives every new file an ACL; the old file had none, so the new
    // one must not either, or it would grant rights the old file did not.
    std::string inherited;
    if (!old->hasAccessAcl && valueOnFile(fd, kAccessAcl, inherited) && ::fremovexattr(fd, kAccessAcl) != 0) {
        const int e = errno;
        fail(std::string("fremovexattr ") + kAccessAcl, what, e);
    }
    if (::fchmod(fd, old->st.st_mode & 07777) != 0) {
        const int e = errno;
        fail("fchmod", what, e);
    }
    // The ACL goes on after the mode: setting the mode rewrites the ACL's mask, setting the ACL
    // rewrites the mode's group bits to the mask, as the old file had them.
    for (const Attribute& a : old->attributes) {
        if (systemCalls().fsetxattr(fd, a.name.c_str(), a.value.data(), a.value.size(), 0) == 0)
            continue;
        const int e = errno;
        // Refused, yet kept all the same when the new file already carries the value (a security
        // label the system gives every new file in the folder).
        std::string present;
        if (valueOnFile(fd, a.name, present) && present == a.value)
            continue;
        fail("fsetxattr " + a.name, what, e);
    }
}

void fillAndSync(int fd, const std::string& bytes, const Original* old, const std::string& what)
{
    takeOver(fd, old, what);
    writeAll(fd, bytes, what);
    if (retryEintr([&] { return systemCalls().fsync(fd); }) != 0) {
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
                                                const std::string& bytes, const Original* old)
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
                       const Original* old)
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

// Runs once the rename has put the new content in place. The save has happened by then, so a
// folder that cannot be synced is no reason to tell the driver it did not: one more try, then a
// line on stderr for whoever reads the log.
void syncFolderAfterCommit(const std::string& folder, const std::string& path)
{
    std::string problem;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            syncFolder(folder);
            return;
        } catch (const SettingsFileError& e) {
            problem = e.what();
        }
    }
    std::fprintf(stderr, "varnok: %s was saved, but its folder could not be synced: %s\n", path.c_str(),
                 problem.c_str());
}

}  // namespace

void replaceAtomically(const std::string& linkOrPath, const std::string& bytes)
{
    const std::string path = replaceTarget(linkOrPath);
    const std::string folder = folderOf(path);

    Original old;
    const bool hadFile = ::stat(path.c_str(), &old.st) == 0;
    if (!hadFile) {
        const int e = errno;
        if (e != ENOENT)
            fail("stat", path, e);
    } else {
        old.attributes = attributesOf(path);
        for (const Attribute& a : old.attributes)
            old.hasAccessAcl = old.hasAccessAcl || a.name == kAccessAcl;
    }
    const Original* previous = hadFile ? &old : nullptr;

    std::optional<std::string> temporary = writeUnnamedThenLink(folder, path, bytes, previous);
    if (!temporary)
        temporary = writeNamed(folder, path, bytes, previous);
    if (systemCalls().rename(temporary->c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temporary->c_str());
        fail("rename", *temporary + " -> " + path, e);
    }
    syncFolderAfterCommit(folder, path);
    removeStaleTemporaries(folder, path);
}

}  // namespace settingsfile

namespace settingsfile {

namespace {

[[noreturn]] void failTooLong(const std::string& path, std::size_t maxBytes)
{
    fail("read (longer than " + std::to_string(maxBytes) + " bytes)", path, EFBIG);
}

// A regular file no longer than the bound, told before reading it.
void requireRegular(int fd, const std::string& path, std::size_t maxBytes)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        fail("fstat", path, e);
    }
    if (!S_ISREG(st.st_mode))
        fail("fstat (not a regular file)", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        failTooLong(path, maxBytes);
}

// Up to one byte past the bound, so that a file that grows meanwhile is caught as well.
std::string readToBound(int fd, const std::string& path, std::size_t maxBytes)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            const int e = errno;
            if (e == EINTR)
                continue;
            fail("read", path, e);
        }
        if (n == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > maxBytes)
            failTooLong(path, maxBytes);
    }
}

// 0 when the exclusive lock was taken within `waitMs`, else the error (EWOULDBLOCK: still held).
int tryLockWithin(int fd, int waitMs)
{
    // Polled rather than blocking: a blocking flock cannot be given a deadline.
    for (int waited = 0;; waited += 10) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e != EWOULDBLOCK || waited >= waitMs)
            return e;
        ::usleep(10000);
    }
}

void lockWithin(int fd, const std::string& path, int waitMs)
{
    if (const int e = tryLockWithin(fd, waitMs); e != 0)
        fail(e == EWOULDBLOCK ? "flock (held by another writer for " + std::to_string(waitMs) + " ms)" : "flock",
             path, e);
}

}  // namespace

std::optional<std::string> readBounded(const std::string& path, std::size_t maxBytes)
{
    Fd f(retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (f.fd < 0) {
        const int e = errno;
        if (e == ENOENT)
            return std::nullopt;
        fail("open", path, e);
    }
    requireRegular(f.fd, path, maxBytes);
    return readToBound(f.fd, path, maxBytes);
}

void editLocked(const std::string& path, std::size_t maxBytes, int lockWaitMs,
                const std::function<LockedEdit(const std::string& bytes)>& decide)
{
    const std::string target = replaceTarget(path);
    // A replace by another writer while we waited leaves us holding the old file: open the new one.
    for (int attempt = 0;; ++attempt) {
        Fd file(retryEintr([&] {
            return ::open(target.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        }));
        if (file.fd < 0) {
            const int e = errno;
            fail("open", target, e);
        }
        requireRegular(file.fd, target, maxBytes);
        lockWithin(file.fd, target, lockWaitMs);
        struct stat held {}, named {};
        if (::fstat(file.fd, &held) != 0) {
            const int e = errno;
            fail("fstat", target, e);
        }
        if (::stat(target.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
            if (attempt == 100)
                fail("open (the file keeps being replaced)", target, EAGAIN);
            continue;
        }
        const std::string bytes = readToBound(file.fd, target, maxBytes);
        const LockedEdit edit = decide(bytes);
        if (edit.replace) {
            replaceAtomically(target, *edit.replace);
            return;  // the lock goes with the old file, which waiters then leave for the new one
        }
        const std::size_t keep = std::min(edit.keep, bytes.size());
        if (keep < bytes.size() && retryEintr([&] { return ::ftruncate(file.fd, static_cast<off_t>(keep)); }) != 0) {
            const int e = errno;
            fail("ftruncate", target, e);
        }
        if (::lseek(file.fd, static_cast<off_t>(keep), SEEK_SET) < 0) {
            const int e = errno;
            fail("lseek", target, e);
        }
        writeAll(file.fd, edit.append, target);
        if (retryEintr([&] { return systemCalls().fsync(file.fd); }) != 0) {
            const int e = errno;
            fail("fsync", target, e);
        }
        // A new file's name must survive the power cut as well as its bytes.
        if (bytes.empty())
            syncFolder(folderOf(target));
        return;
    }
}

EditLock::EditLock(const std::string& path, int waitMs)
{
    std::string target;
    try {
        target = replaceTarget(path);
    } catch (const SettingsFileError&) {
        return;  // the edit's own read or replace says what is wrong with the path
    }
    // The holder replaces the file before it lets go: the lock taken is then on the old file, and
    // the new one is locked in its turn.
    for (int attempt = 0; attempt < 100; ++attempt) {
        Fd file(retryEintr([&] { return ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
        if (file.fd < 0)
            return;
        if (const int e = tryLockWithin(file.fd, waitMs); e != 0) {
            std::fprintf(stderr, "%s: %s: %s; edited without the lock\n", program_invocation_short_name,
                         target.c_str(),
                         e == EWOULDBLOCK ? ("another process held its lock for " + std::to_string(waitMs) + " ms").c_str()
                                          : std::strerror(e));
            return;
        }
        struct stat held {}, named {};
        if (::fstat(file.fd, &held) == 0 && ::stat(target.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev) {
            fd_ = file.release();
            return;
        }
    }
}

EditLock::~EditLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace settingsfile

/*
 * Writes the files a command is asked to produce. checkOutputFile turns down bad targets
 * beforehand, and writeOutputFile then replaces a file whole or feeds a device or FIFO in place.
 * RecordingFile takes a stream instead: bytes written to writerPath() pass through a pipe to a
 * copier thread, which puts them in the file. The thread keeps its first failure under mutex_, and
 * close() throws it.
 */
#include "service/output_files.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/drive_root.h"
#include "service/service_common.h"
#include "settings/settings_file.h"

// Compares device and inode rather than names, so a link or another spelling of the path is found
// too. Nothing for a missing target, a folder or a root that cannot be opened.
std::optional<std::string> driveRootFileAt(const std::string& path)
{
    struct stat target{};
    if (::stat(path.c_str(), &target) != 0 || S_ISDIR(target.st_mode))
        return std::nullopt;
    const std::string root = driveRoot();
    DIR* folder = ::opendir(root.c_str());
    if (!folder)
        return std::nullopt;
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat held{};
        // Flag 0 follows links, as stat did for the target: both sides compare what the names lead
        // to.
        if (::fstatat(::dirfd(folder), entry->d_name, &held, 0) == 0 && !S_ISDIR(held.st_mode) &&
            held.st_dev == target.st_dev && held.st_ino == target.st_ino) {
            found = name;
            break;
        }
    }
    ::closedir(folder);
    return found;
}

void checkOutputFolder(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return;  // a device or a FIFO, written to as it is
    const std::size_t slash = path.find_last_of('/');
    // "out.csv" gives ".", "/out.csv" gives "/" and "a/out.csv" gives "a".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat held{};
    int error = 0;
    if (::stat(folder.c_str(), &held) != 0)
        error = errno;
    else if (!S_ISDIR(held.st_mode))
        error = ENOTDIR;
    else if (::access(folder.c_str(), W_OK | X_OK) != 0)
        error = errno;
    if (error)
        throw ToolError{"cannot write " + path + ": " + folder + ": " + std::strerror(error)};
}

void checkOutputFile(const std::string& option, const std::string& path)
{
    if (const std::optional<std::string> name = driveRootFileAt(path))
        throw ToolError{option + " " + path + " is the drive root's " + *name + " (" + driveRootFile(*name) +
                        "): name a file of your own"};
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw ToolError{option + " " + path + " is a folder: name a file"};
    checkOutputFolder(path);
}

void writeOutputFile(const std::string& path, const std::string& bytes)
{
    struct stat st{};
    // False for a missing path as well, which then goes the way of a regular file.
    const bool stream = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    if (!stream) {
        try {
            settingsfile::replaceAtomically(path, bytes);
        } catch (const SettingsFileError& error) {
            throw ToolError{"cannot write " + path + ": " + error.what()};
        }
        return;
    }
    // No O_CREAT or O_TRUNC, as the target exists and is no regular file; O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        throw ToolError{"cannot write " + path + ": " + std::strerror(e)};
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // errno is saved before close can change it. A write of 0 counts as EIO, or the loop
            // could spin without progress.
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            throw ToolError{"cannot write " + path + ": " + std::strerror(e)};
        }
        done += static_cast<std::size_t>(n);
    }
    // Some write errors show up only at close.
    if (::close(fd) != 0) {
        const int e = errno;
        throw ToolError{"cannot write " + path + ": " + std::strerror(e)};
    }
}

RecordingFile::RecordingFile(const std::string& path, Create how, const std::string& whenExists) : path_(path)
{
    // O_EXCL makes the test for an existing file and its creation one step; the other mode empties
    // the file at once.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (how == Create::New ? O_EXCL : O_TRUNC);
    fileFd_ = ::open(path.c_str(), flags, 0666);
    if (fileFd_ < 0) {
        const int e = errno;
        throw ToolError{e == EEXIST ? path + " exists already; " + whenExists
                                    : "cannot write " + path + ": " + std::strerror(e)};
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        // A constructor that throws gets no destructor call, so the file is closed by hand here.
        const int e = errno;
        ::close(fileFd_);
        throw ToolError{"cannot write " + path + ": pipe: " + std::strerror(e)};
    }
    readFd_ = ends[0];
    writeFd_ = ends[1];
    // Started last: the thread uses readFd_ and fileFd_ from its first moment.
    copier_ = std::thread(&RecordingFile::copy, this);
}

// The write end goes first, so that the copier meets the end of the pipe and join returns; the
// descriptors it uses are closed after that. A failure goes unreported here: only close() throws
// it.
RecordingFile::~RecordingFile()
{
    if (writeFd_ >= 0)
        ::close(writeFd_);
    if (copier_.joinable())
        copier_.join();
    if (readFd_ >= 0)
        ::close(readFd_);
    if (fileFd_ >= 0)
        ::close(fileFd_);
}

// Opening this path makes a further write end, which must be closed too before the copier can
// finish. Valid until close().
std::string RecordingFile::writerPath() const
{
    return "/proc/self/fd/" + std::to_string(writeFd_);
}

void RecordingFile::copy()
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // every writing end closed
        // After a failure the rest is read and dropped: the writer must not block on a full pipe.
        for (ssize_t done = 0; done < n && !failed();) {
            const ssize_t w = ::write(fileFd_, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                const int e = w < 0 ? errno : EIO;
                // The lock guards the text, and the flag is set after it.
                const std::lock_guard lock(mutex_);
                failure_ = std::strerror(e);
                failed_.store(true, std::memory_order_release);
                break;
            }
            done += w;
        }
    }
}

// Call it once, after the writer has closed its own end, or join keeps waiting.
void RecordingFile::close()
{
    ::close(writeFd_);
    writeFd_ = -1;
    copier_.join();
    const int closed = ::close(fileFd_);
    const int e = errno;
    fileFd_ = -1;
    const std::lock_guard lock(mutex_);
    // An earlier write error is kept over the one from close, being nearer the cause.
    if (failure_.empty() && closed != 0)
        failure_ = std::strerror(e);
    if (!failure_.empty())
        throw ToolError{"cannot write " + path_ + ": " + failure_};
}

// Takes away the name only; descriptors still open go on working.
void RecordingFile::remove()
{
    ::unlink(path_.c_str());
}

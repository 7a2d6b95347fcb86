/*
 * Linux side of the sound code: reads a cue file whole into memory, blocks signals for the calling
 * thread and wraps the dynamic loader. File errors surface as EMCIDeviceError, while loader errors
 * come back as null, with a text only from loadLibrary.
 */
#include "sound/sound_platform.h"

#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sound/pulse_sound_device.h"

namespace {

// The caller passes errno by value, so building the message here cannot overwrite it.
[[noreturn]] void fail(const std::string& what, const std::string& path, int error)
{
    throw EMCIDeviceError(what + " " + path + ": " + std::strerror(error));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string readCueFile(const std::string& path, int64_t maxBytes)
{
    // O_NONBLOCK: opening a FIFO without a writer must not wait; it is refused below anyway.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        fail("open", path, errno);
    const Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail("fstat", path, errno);
    if (!S_ISREG(st.st_mode))
        throw EMCIDeviceError("not a regular file: " + path);
    // Checked before the allocation below, so an oversized file costs no memory.
    if (st.st_size > maxBytes)
        throw EMCIDeviceError("sound file too large: " + path);

    std::string bytes(size_t(st.st_size), '\0');
    size_t done = 0;
    // Only a read of 0 ends the loop, so a full buffer must grow first. A steady 100-byte file
    // fills 100, grows to 65636, reads 0 and is cut back to 100.
    for (;;) {
        if (done == bytes.size()) {
            // The file may have grown since fstat: read on, up to the limit.
            if (int64_t(bytes.size()) > maxBytes)
                throw EMCIDeviceError("sound file too large: " + path);
            bytes.resize(bytes.size() + 65536);
        }
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("read", path, errno);
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    bytes.resize(done);
    // Growth goes in 64 KiB steps and can overshoot the limit, so the final count is checked too.
    if (int64_t(done) > maxBytes)
        throw EMCIDeviceError("sound file too large: " + path);
    return bytes;
}

void blockSignalsInThisThread()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void* loadLibrary(const char* name, std::string& error)
{
    // RTLD_NOW makes unresolved functions fail here instead of at their first call.
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        error = why ? why : "dlopen failed";
    }
    return handle;
}

void* librarySymbol(void* library, const char* name)
{
    return ::dlsym(library, name);
}

// Every system call of the acquisition subsystem on Linux: the serial port and the clocks.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "acquisition/linux_serial_port.h"
#include "acquisition/system_clock.h"

namespace {

std::string describe(const char* call, int error)
{
    return std::string(call) + " failed: " + std::strerror(error);
}

class LinuxSerialPort : public LineDevice {
public:
    explicit LinuxSerialPort(int fd) : fd_(fd) {}
    ~LinuxSerialPort() override
    {
        // Only reached when the monitor gives up on a dead handle to reopen the device.
        ::close(fd_);
    }
    LinuxSerialPort(const LinuxSerialPort&) = delete;
    LinuxSerialPort& operator=(const LinuxSerialPort&) = delete;

    void setWaitMask(uint32_t lines) override
    {
        int mask = 0;
        if (lines & ModemLine::Cts)
            mask |= TIOCM_CTS;
        if (lines & ModemLine::Dsr)
            mask |= TIOCM_DSR;
        if (lines & ModemLine::Ring)
            mask |= TIOCM_RNG;
        if (lines & ModemLine::Dcd)
            mask |= TIOCM_CAR;
        waitMask_ = mask;
    }

    bool waitForChange() override
    {
        // TIOCMIWAIT only sees changes after it begins. One that came between the last status
        // read and this wait (while the monitor was busy) would otherwise be noticed only at the
        // next change, and a pulse that ended by then would be lost; the driver's change counters
        // show it, where the driver keeps them.
        if (haveCounts_) {
            serial_icounter_struct now{};
            if (readCounts(now) && changedSince(now))
                return true;
        }
        for (;;) {
            if (::ioctl(fd_, TIOCMIWAIT, static_cast<unsigned long>(waitMask_)) == 0)
                return true;
            if (errno != EINTR)
                return false;
        }
    }

    std::optional<uint32_t> readStatus() override
    {
        // Counters first: a change between the two calls then ends the next wait at once, which
        // costs one extra read instead of a missed edge.
        haveCounts_ = readCounts(counts_);
        int bits = 0;
        for (;;) {
            if (::ioctl(fd_, TIOCMGET, &bits) == 0)
                break;
            if (errno != EINTR)
                return std::nullopt;
        }
        uint32_t status = 0;
        if (bits & TIOCM_CTS)
            status |= ModemLine::Cts;
        if (bits & TIOCM_DSR)
            status |= ModemLine::Dsr;
        if (bits & TIOCM_RNG)
            status |= ModemLine::Ring;
        if (bits & TIOCM_CAR)
            status |= ModemLine::Dcd;
        return status;
    }

private:
    bool readCounts(serial_icounter_struct& counts)
    {
        for (;;) {
            if (::ioctl(fd_, TIOCGICOUNT, &counts) == 0)
                return true;
            if (errno != EINTR)
                return false;  // not every driver keeps counters
        }
    }

    bool changedSince(const serial_icounter_struct& now) const
    {
        return ((waitMask_ & TIOCM_CTS) && now.cts != counts_.cts) ||
               ((waitMask_ & TIOCM_DSR) && now.dsr != counts_.dsr) ||
               ((waitMask_ & TIOCM_RNG) && now.rng != counts_.rng) ||
               ((waitMask_ & TIOCM_CAR) && now.dcd != counts_.dcd);
    }

    int fd_;
    int waitMask_ = TIOCM_CTS | TIOCM_DSR;
    serial_icounter_struct counts_{};
    bool haveCounts_ = false;
};

// Closes fd unless released; keeps the early returns of the open sequence short.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool fail(std::string* failure, std::string text)
{
    if (failure)
        *failure = std::move(text);
    return false;
}

}  // namespace

std::unique_ptr<LineDevice> openLinuxSerialPort(const std::string& path, std::string* failure)
{
    if (path.empty()) {
        fail(failure, "no device name");
        return nullptr;
    }
    // O_NONBLOCK so that neither a port without carrier nor a FIFO without a writer can hold the
    // UI thread; O_NOCTTY so the port never becomes our controlling terminal.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fail(failure, describe("open", errno));
        return nullptr;
    }
    FdGuard guard(fd);

    if (!::isatty(fd)) {
        fail(failure, describe("isatty", errno));
        return nullptr;
    }
    // TIOCEXCL keeps other openers out (except privileged ones); flock also stops a second copy
    // of this program, even running as root.
    if (::ioctl(fd, TIOCEXCL) != 0) {
        fail(failure, describe("ioctl(TIOCEXCL)", errno));
        return nullptr;
    }
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        fail(failure, describe("flock", errno));
        return nullptr;
    }
    // From here on the monitor's waits block; the line settings stay as they are.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        fail(failure, describe("fcntl(F_GETFL)", errno));
        return nullptr;
    }
    if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        fail(failure, describe("fcntl(F_SETFL)", errno));
        return nullptr;
    }
    return std::make_unique<LinuxSerialPort>(guard.release());
}

uint32_t SystemClock::tickMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
    return static_cast<uint32_t>(ms);
}

int64_t SystemClock::counter()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double SystemClock::now()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    const time_t seconds = ts.tv_sec;
    ::localtime_r(&seconds, &local);
    // 25569 days lie between 1899-12-30 and the Unix epoch.
    const double localSeconds = static_cast<double>(seconds + local.tm_gmtoff) + ts.tv_nsec * 1e-9;
    return localSeconds / 86400.0 + 25569.0;
}

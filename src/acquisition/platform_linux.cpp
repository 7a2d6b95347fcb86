// Every system call of the acquisition subsystem on Linux: the serial port, the clocks and the
// monitor thread's scheduling.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/capability.h>
#include <linux/serial.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acquisition/linux_serial_port.h"
#include "acquisition/realtime_scheduling.h"
#include "acquisition/system_clock.h"

namespace {

std::string describe(const char* call, int error)
{
    return std::string(call) + " failed: " + std::strerror(error);
}

class LinuxSerialPort : public LineDevice {
public:
    LinuxSerialPort(int fd, std::string identity) : fd_(fd), identity_(std::move(identity)) {}
    ~LinuxSerialPort() override
    {
        // Only reached when the monitor gives up on a dead handle to reopen the device. The
        // exclusive flag belongs to the terminal, not to this descriptor: left set, it would
        // outlive us on a terminal that stays open elsewhere and refuse every unprivileged
        // opener, our own reopen included. flock went with the descriptor anyway.
        ::ioctl(fd_, TIOCNXCL);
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
            if (errno != EINTR) {
                failure_ = describe("ioctl(TIOCMIWAIT)", errno);
                return false;
            }
        }
    }

    std::optional<uint32_t> readStatus() override
    {
        // Counters first: a change between the two calls then ends the next wait at once, which
        // costs one extra read instead of a missed edge. The counters are read again after the
        // lines, and the pair is taken again when they moved in between, so that the counts
        // belong to the lines they come with as far as a few tries can make them.
        int bits = 0;
        for (int attempt = 0;; ++attempt) {
            haveCounts_ = readCounts(counts_);
            if (!readLines(bits))
                return std::nullopt;
            serial_icounter_struct after{};
            if (!haveCounts_ || attempt == 2 || (readCounts(after) && after.cts == counts_.cts && after.dsr == counts_.dsr))
                break;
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

    std::optional<EdgeCounts> edgeCounts() const override
    {
        if (!haveCounts_)
            return std::nullopt;
        return EdgeCounts{static_cast<uint32_t>(counts_.cts), static_cast<uint32_t>(counts_.dsr)};
    }

    std::string identity() const override { return identity_; }
    std::string failure() const override { return failure_; }

private:
    bool readLines(int& bits)
    {
        for (;;) {
            if (::ioctl(fd_, TIOCMGET, &bits) == 0)
                return true;
            if (errno != EINTR) {
                failure_ = describe("ioctl(TIOCMGET)", errno);
                return false;
            }
        }
    }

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
    std::string identity_;
    std::string failure_;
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

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string canonical(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// The by-id link that leads to this device when there is one (USB adapters under udev), else
// its device number. Two adapters never share a by-id name, while the one that is plugged in
// second may well get the first one's /dev/ttyUSBn and device number.
std::string deviceIdentity(int fd, const SerialPortPaths& paths)
{
    struct stat own{};
    if (::fstat(fd, &own) != 0)
        return {};
    std::string link;
    if (DIR* dir = ::opendir(paths.byIdDir.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat target{};
            if (::stat((paths.byIdDir + "/" + name).c_str(), &target) == 0 && S_ISCHR(target.st_mode) &&
                target.st_rdev == own.st_rdev && (link.empty() || name < link))
                link = name;
        }
        ::closedir(dir);
    }
    if (!link.empty())
        return "by-id " + link;
    return "char " + std::to_string(major(own.st_rdev)) + ":" + std::to_string(minor(own.st_rdev));
}

// A USB adapter's terminal sits under a USB interface in the kernel's device tree.
bool isUsbAdapter(const std::string& path, const SerialPortPaths& paths)
{
    const std::string device = canonical(path);
    if (device.empty())
        return false;
    return canonical(paths.sysClassTty + "/" + baseName(device) + "/device").find("/usb") != std::string::npos;
}

std::atomic<bool> lowLatencyFailureSaid{false};

// USB adapters report the modem lines only with their packets, by default every 16 ms on common
// chips: far too seldom at speed. Low latency makes the FTDI driver use a 1 ms latency timer.
// Returns the failure, empty when the driver granted it.
std::string askForLowLatency(int fd, const std::string& path)
{
    serial_struct serial{};
    std::string failed;
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        failed = describe("ioctl(TIOCGSERIAL)", errno);
    } else if (!(serial.flags & ASYNC_LOW_LATENCY)) {
        serial.flags |= ASYNC_LOW_LATENCY;
        if (::ioctl(fd, TIOCSSERIAL, &serial) != 0)
            failed = describe("ioctl(TIOCSSERIAL)", errno);
    }
    if (!failed.empty() && !lowLatencyFailureSaid.exchange(true))
        std::fprintf(stderr,
                     "varnok: %s: could not ask the USB serial adapter for low latency (%s); it may report "
                     "line changes only every 16 ms, and fast speed pulses can be missed\n",
                     path.c_str(), failed.c_str());
    return failed;
}

// What a port refused with EACCES needs: serial ports belong to a group (dialout on Debian) whose
// members may use them, and a user added to it gets it only with the next login.
std::string accessHint(const std::string& path)
{
    struct stat device{};
    if (::stat(path.c_str(), &device) != 0)
        return {};
    const group* owner = ::getgrgid(device.st_gid);
    const std::string groupName = owner ? owner->gr_name : std::to_string(device.st_gid);
    const passwd* self = ::getpwuid(::geteuid());
    const std::string user = self ? self->pw_name : std::to_string(::geteuid());

    bool inProcess = ::getegid() == device.st_gid;
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        const int got = ::getgroups(count, groups.data());
        for (int i = 0; i < got; ++i)
            inProcess = inProcess || groups[static_cast<size_t>(i)] == device.st_gid;
    }
    if (inProcess || !(device.st_mode & S_IRWXG))
        return "; the device's permissions refuse even its group " + groupName + " (udev rules set them)";
    bool listed = self && self->pw_gid == device.st_gid;
    for (char** member = owner ? owner->gr_mem : nullptr; member && *member && !listed; ++member)
        listed = user == *member;
    if (listed)
        return "; " + user + " is in the group " + groupName +
               " that may use serial ports, but this session began before that: log out and in again";
    return "; serial ports are for the group " + groupName + ": add " + user + " to it (sudo adduser " + user +
           " " + groupName + ") and log in again";
}

}  // namespace

std::unique_ptr<LineDevice> openLinuxSerialPort(const std::string& path, std::string* failure,
                                                const SerialPortPaths& paths, SerialOpenReport* report)
{
    if (path.empty()) {
        fail(failure, "no device name");
        return nullptr;
    }
    // open() would stop at the NUL and take a different, shorter path.
    if (path.find('\0') != std::string::npos) {
        fail(failure, "device name contains a NUL byte");
        return nullptr;
    }
    // O_NONBLOCK so that neither a port without carrier nor a FIFO without a writer can hold the
    // UI thread; O_NOCTTY so the port never becomes our controlling terminal.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        fail(failure, describe("open", error) + (error == EACCES ? accessHint(path) : std::string()));
        return nullptr;
    }
    FdGuard guard(fd);

    if (!::isatty(fd)) {
        fail(failure, describe("isatty", errno));
        return nullptr;
    }
    // flock stops a second copy of this program, even running as root; it comes before TIOCEXCL
    // so that a copy that is refused never touches the exclusive flag the first one set.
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
    // TIOCEXCL keeps every other opener out (except privileged ones). Last, because nothing may
    // fail after it: the port's destructor is what clears it again.
    if (::ioctl(fd, TIOCEXCL) != 0) {
        fail(failure, describe("ioctl(TIOCEXCL)", errno));
        return nullptr;
    }
    if (isUsbAdapter(path, paths)) {
        const std::string refused = askForLowLatency(fd, path);
        if (report) {
            report->lowLatency = refused.empty() ? SerialOpenReport::LowLatency::Granted
                                                 : SerialOpenReport::LowLatency::Refused;
            report->lowLatencyFailure = refused;
        }
    }
    std::string identity = deviceIdentity(fd, paths);
    return std::make_unique<LinuxSerialPort>(guard.release(), std::move(identity));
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

namespace {

// -1 in sched_rt_runtime_us lets real-time threads take all of a core's time. A file that cannot
// be read (no /proc) says nothing either way.
bool realtimeThrottlingOff()
{
    FILE* file = std::fopen("/proc/sys/kernel/sched_rt_runtime_us", "re");
    if (!file)
        return false;
    long runtime = 0;
    const bool read = std::fscanf(file, "%ld", &runtime) == 1;
    std::fclose(file);
    return read && runtime < 0;
}

// Whether the calling thread holds CAP_SYS_NICE in its effective set; nothing when the kernel does
// not say. (capget through syscall: glibc has no wrapper, and libcap is not worth a dependency.)
std::optional<bool> holdsSysNice()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return std::nullopt;
    return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

}  // namespace

RealtimeState requestRealtimeScheduling(pthread_t thread, int priority)
{
    RealtimeState state;
    state.outcome = RealtimeState::Outcome::Refused;
    if (realtimeThrottlingOff()) {
        state.reason = "the kernel's real-time throttling is off (/proc/sys/kernel/sched_rt_runtime_us is -1)";
        return state;
    }
    sched_param param{};
    param.sched_priority = priority;
    // pthread_setschedparam returns its error rather than setting errno.
    int error = ::pthread_setschedparam(thread, SCHED_FIFO, &param);
    rlimit limit{};
    const bool haveLimit = ::getrlimit(RLIMIT_RTPRIO, &limit) == 0;
    if (error == EPERM && haveLimit && limit.rlim_cur > 0 && limit.rlim_cur < static_cast<rlim_t>(priority)) {
        param.sched_priority = static_cast<int>(limit.rlim_cur);
        error = ::pthread_setschedparam(thread, SCHED_FIFO, &param);
    }
    if (error == 0) {
        state.outcome = RealtimeState::Outcome::Granted;
        state.priority = param.sched_priority;
        return state;
    }
    state.reason = describe(("pthread_setschedparam(SCHED_FIFO, " + std::to_string(param.sched_priority) + ")").c_str(),
                            error);
    if (error != EPERM)
        return state;
    // The rights are blamed only where they are what is missing: with CAP_SYS_NICE, or a limit that
    // allowed the priority asked, the kernel refused for a reason of its own, typically a cpu
    // control group that has no real-time budget.
    const std::optional<bool> capable = holdsSysNice();
    const std::string limitText = haveLimit ? "RLIMIT_RTPRIO is " + std::to_string(limit.rlim_cur) : std::string();
    const bool limitAllows = haveLimit && limit.rlim_cur >= static_cast<rlim_t>(param.sched_priority);
    if (capable.value_or(false) || limitAllows) {
        state.reason += "; the process has " + (capable.value_or(false) ? std::string("CAP_SYS_NICE") : limitText) +
                        ", so the kernel refused for another reason (a cpu control group without real-time "
                        "budget, cpu.rt_runtime_us 0, refuses even root)";
    } else if (capable.has_value()) {
        state.reason += "; " + (haveLimit ? limitText + " and the" : std::string("the")) +
                        " process lacks CAP_SYS_NICE";
    } else {
        state.reason += haveLimit ? "; " + limitText : std::string();
    }
    return state;
}

void nameThread(pthread_t thread, const char* name)
{
    // Only a name over 15 characters fails, and a thread without its name runs the same.
    ::pthread_setname_np(thread, name);
}

RealtimeState probeRealtimeScheduling()
{
    RealtimeState state;
    std::thread probe([&state] { state = requestRealtimeScheduling(::pthread_self()); });
    probe.join();
    return state;
}

std::vector<RunningMonitor> runningMonitors(const std::string& threadName)
{
    std::vector<RunningMonitor> found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    const int self = static_cast<int>(::getpid());
    while (const dirent* process = ::readdir(proc)) {
        const int pid = std::atoi(process->d_name);
        if (pid <= 0 || pid == self)
            continue;
        const std::string tasks = std::string("/proc/") + process->d_name + "/task";
        DIR* taskDir = ::opendir(tasks.c_str());
        if (!taskDir)
            continue;  // ended meanwhile, or not ours to see
        while (const dirent* task = ::readdir(taskDir)) {
            const int tid = std::atoi(task->d_name);
            if (tid <= 0)
                continue;
            FILE* comm = std::fopen((tasks + "/" + task->d_name + "/comm").c_str(), "re");
            if (!comm)
                continue;
            char name[64] = {};
            const bool named = std::fgets(name, sizeof name, comm) != nullptr;
            std::fclose(comm);
            if (!named || std::string(name, std::strcspn(name, "\n")) != threadName)
                continue;
            RunningMonitor monitor{pid, {}};
            sched_param param{};
            const int policy = ::sched_getscheduler(tid);
            if (policy < 0 || ::sched_getparam(tid, &param) != 0)
                continue;  // ended meanwhile
            if (policy == SCHED_FIFO || policy == SCHED_RR) {
                monitor.state.outcome = RealtimeState::Outcome::Granted;
                monitor.state.priority = param.sched_priority;
            } else {
                monitor.state.outcome = RealtimeState::Outcome::Refused;
                monitor.state.reason = "runs at normal priority";
                rlimit limit{};
                if (::prlimit(pid, RLIMIT_RTPRIO, nullptr, &limit) == 0)
                    monitor.state.reason += " (its RLIMIT_RTPRIO is " + std::to_string(limit.rlim_cur) + ")";
            }
            found.push_back(std::move(monitor));
        }
        ::closedir(taskDir);
    }
    ::closedir(proc);
    return found;
}

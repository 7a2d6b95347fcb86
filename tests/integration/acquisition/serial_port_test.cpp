// The Linux serial port against what a car PC's file system can hand it. A pseudo-terminal stands
// in for a serial port: it is a terminal, so it opens, but it has no modem lines, so its waits and
// status reads fail, which is also how a port behaves once its adapter is gone.
#include "acquisition/linux_serial_port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include "acquisition/line_device.h"
#include "acquisition/measurement_store.h"
#include "acquisition/monitor_thread.h"
#include "acquisition/system_clock.h"

#include "../../support/pseudo_terminal.h"

namespace {

namespace fs = std::filesystem;

using testpty::Pty;

struct TempDir {
    fs::path path;
    TempDir()
    {
        char pattern[] = "/tmp/varnok-serial-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Opens on a thread of its own so that a blocking open fails the test instead of hanging it.
// The thread is detached: if it does block, it is left behind and the test reports it.
struct OpenOutcome {
    bool finished = false;
    bool opened = false;
    std::string failure;
};

OpenOutcome openWithBound(const std::string& path)
{
    auto promise = std::make_shared<std::promise<OpenOutcome>>();
    std::future<OpenOutcome> result = promise->get_future();
    std::thread([promise, path] {
        OpenOutcome o;
        o.finished = true;
        o.opened = openLinuxSerialPort(path, &o.failure) != nullptr;
        promise->set_value(o);
    }).detach();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return {};
    return result.get();
}

TEST(LinuxSerialPort, NamesThatAreNotTerminalsOpenNothingAndNeverBlock)
{
    TempDir dir;
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path file = dir.path / "file";
    { FILE* f = fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); fclose(f); }

    struct Case {
        std::string path;
        const char* failingCall;
    };
    const Case cases[] = {
        {"", "no device name"},
        {(dir.path / "missing").string(), "open failed"},
        {"COM1", "open failed"},
        {fifo.string(), "isatty failed"},  // no writer: a blocking open would hang here
        {file.string(), "isatty failed"},
        {dir.path.string(), "open failed"},  // a directory cannot be opened for writing
        {"/dev/null", "isatty failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const OpenOutcome o = openWithBound(c.path);
        ASSERT_TRUE(o.finished) << "open blocked";
        EXPECT_FALSE(o.opened);
        EXPECT_EQ(o.failure.rfind(c.failingCall, 0), 0u) << o.failure;
    }
}

TEST(LinuxSerialPort, ATerminalOpensExclusivelyAndLeavesTheLineSettingsAlone)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    termios before{};
    ASSERT_EQ(tcgetattr(pty.master, &before), 0);

    std::string failure;
    std::unique_ptr<LineDevice> port = openLinuxSerialPort(pty.slave, &failure);
    ASSERT_NE(port, nullptr) << failure;

    // A second opener, even this program again, is refused while the first holds it: by the
    // exclusive flag when unprivileged, by the lock when root (whom the flag lets through).
    const OpenOutcome second = openWithBound(pty.slave);
    ASSERT_TRUE(second.finished);
    EXPECT_FALSE(second.opened);
    const char* refusal = geteuid() == 0 ? "flock failed" : "open failed: Device or resource busy";
    EXPECT_EQ(second.failure.rfind(refusal, 0), 0u) << second.failure;

    termios after{};
    ASSERT_EQ(tcgetattr(pty.master, &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

    // No modem lines on a pseudo-terminal: the wait and the read fail at once instead of blocking.
    port->setWaitMask(ModemLine::Cts | ModemLine::Dsr);
    EXPECT_FALSE(port->waitForChange());
    EXPECT_FALSE(port->readStatus().has_value());

    // Released, it opens again: the monitor relies on this to reopen a device that came back.
    port.reset();
    EXPECT_NE(openLinuxSerialPort(pty.slave), nullptr);
}

TEST(LinuxSerialPort, ClosingClearsTheExclusiveFlagOfATerminalThatStaysOpen)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::string failure;
        std::unique_ptr<LineDevice> port = openLinuxSerialPort(pty.slave, &failure);
        ASSERT_NE(port, nullptr) << failure;  // without the flag cleared, unprivileged: EBUSY
        port.reset();

        // Anyone else may open the terminal now, and finds it not exclusive.
        const int other = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(other, 0) << std::strerror(errno);
        int exclusive = -1;
        ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0);
        close(other);
    }
}

TEST(LinuxSerialPort, ANameWithANulByteOpensNothing)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    // Cut at the NUL, these would open the terminal or the directory above it.
    for (const std::string& name : {pty.slave + std::string("\0", 1) + "/../ttyS0", std::string("\0", 1) + pty.slave,
                                    pty.slave + std::string("\0", 1)}) {
        const OpenOutcome o = openWithBound(name);
        ASSERT_TRUE(o.finished);
        EXPECT_FALSE(o.opened);
        EXPECT_EQ(o.failure, "device name contains a NUL byte");
    }
    // The terminal itself was never taken.
    EXPECT_NE(openLinuxSerialPort(pty.slave), nullptr);
}

TEST(LinuxSerialPort, IdentityIsTheByIdLinkWhenThereIsOneElseTheDeviceNumber)
{
    Pty first;
    Pty second;
    ASSERT_FALSE(first.slave.empty());
    ASSERT_FALSE(second.slave.empty());
    TempDir byId;
    fs::create_symlink(first.slave, byId.path / "usb-FTDI_FT232R_A10K1XYZ-if00-port0");
    fs::create_symlink(second.slave, byId.path / "usb-Prolific_PL2303-if00-port0");
    fs::create_symlink(byId.path / "missing", byId.path / "usb-dangling");
    SerialPortPaths paths;
    paths.byIdDir = byId.path.string();

    struct stat st{};
    ASSERT_EQ(stat(first.slave.c_str(), &st), 0);
    const std::string number = "char " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));

    std::unique_ptr<LineDevice> linked = openLinuxSerialPort(first.slave, nullptr, paths);
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked->identity(), "by-id usb-FTDI_FT232R_A10K1XYZ-if00-port0");
    linked.reset();

    // Named through its by-id link, the same adapter is the same device.
    linked = openLinuxSerialPort((byId.path / "usb-FTDI_FT232R_A10K1XYZ-if00-port0").string(), nullptr, paths);
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked->identity(), "by-id usb-FTDI_FT232R_A10K1XYZ-if00-port0");
    linked.reset();

    std::unique_ptr<LineDevice> plain = openLinuxSerialPort(first.slave, nullptr, SerialPortPaths{"/nonexistent", "/nonexistent"});
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->identity(), number);
}

TEST(LinuxSerialPort, TheMonitorReopensOnlyTheDeviceItHad)
{
    // The configured name is a link, as udev makes them; the device behind it is replaced.
    Pty ours;
    Pty stranger;
    ASSERT_FALSE(ours.slave.empty());
    ASSERT_FALSE(stranger.slave.empty());
    TempDir dir;
    const fs::path name = dir.path / "ttyCar";
    fs::create_symlink(ours.slave, name);

    MeasurementStore store;
    auto opener = std::make_shared<SystemLineDeviceOpener>(store);
    std::unique_ptr<LineDevice> device = opener->open(name.string());
    ASSERT_NE(device, nullptr);
    int pauses = 0;
    MonitorLoop loop(store, std::make_shared<SystemClock>(), opener, name.string(), std::move(device), nullptr,
                     [&pauses](std::chrono::milliseconds) { ++pauses; });

    // A pseudo-terminal has no modem lines, so every read fails as if the adapter were pulled:
    // the loop closes it and opens the name again.
    fs::remove(name);
    fs::create_symlink(stranger.slave, name);
    for (int i = 0; i < 3 * MonitorLoop::kFailuresBeforeReopen; ++i)
        loop.pass();
    EXPECT_FALSE(loop.hasDevice());
    // The stranger was let go again at once: anyone may open it.
    EXPECT_NE(openLinuxSerialPort(stranger.slave), nullptr);

    fs::remove(name);
    fs::create_symlink(ours.slave, name);
    for (int i = 0; i < 3 && !loop.hasDevice(); ++i)
        loop.pass();
    EXPECT_TRUE(loop.hasDevice());
    EXPECT_GT(pauses, 0);
}

TEST(LinuxSerialPort, AUsbAdapterIsAskedForLowLatencyAndAFailureIsSaidOnce)
{
    // A kernel tree in which the terminal hangs under a USB interface; a pseudo-terminal has no
    // serial settings to change, so asking fails, as with a driver that does not support it.
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    TempDir sys;
    const std::string kernelName = fs::path(pty.slave).filename().string();
    const fs::path interface = sys.path / "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0" / ("tty" + kernelName);
    fs::create_directories(interface);
    fs::create_directories(sys.path / "class/tty" / kernelName);
    fs::create_symlink(interface, sys.path / "class/tty" / kernelName / "device");
    SerialPortPaths usb;
    usb.sysClassTty = (sys.path / "class/tty").string();
    usb.byIdDir = "/nonexistent";

    // The same tree without the USB part: an on-board port is not asked.
    TempDir onboard;
    const fs::path platform = onboard.path / "devices/platform/serial8250" / ("tty" + kernelName);
    fs::create_directories(platform);
    fs::create_directories(onboard.path / "class/tty" / kernelName);
    fs::create_symlink(platform, onboard.path / "class/tty" / kernelName / "device");
    SerialPortPaths board;
    board.sysClassTty = (onboard.path / "class/tty").string();

    testing::internal::CaptureStderr();
    ASSERT_NE(openLinuxSerialPort(pty.slave, nullptr, board), nullptr);
    const std::string onboardSaid = testing::internal::GetCapturedStderr();
    EXPECT_EQ(onboardSaid, "");

    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(openLinuxSerialPort(pty.slave, nullptr, usb), nullptr);  // it still opens
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(pty.slave + ": could not ask the USB serial adapter for low latency (ioctl(TIOCGSERIAL) failed"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("low latency"), said.rfind("low latency")) << "said more than once: " << said;
}

TEST(SystemLineDeviceOpener, SimNamesOpenTheSimulatedVehicleOthersAreDevicePaths)
{
    MeasurementStore store;
    SystemLineDeviceOpener opener(store);
    EXPECT_NE(opener.open("sim"), nullptr);
    EXPECT_NE(opener.open("sim:town"), nullptr);
    EXPECT_NE(opener.open("sim:highway"), nullptr);
    EXPECT_NE(opener.open("sim:stress"), nullptr);
    EXPECT_NE(opener.open("sim:stress:600"), nullptr);  // a drive of that length
    EXPECT_NE(opener.open("sim:town:0.5"), nullptr);
    EXPECT_EQ(opener.open("sim:moon"), nullptr);
    for (const char* badLength : {"sim:stress:", "sim:stress:0", "sim:stress:-5", "sim:stress:10s", "sim:stress:inf",
                                  "sim:stress:nan", "sim:moon:10"})
        EXPECT_EQ(opener.open(badLength), nullptr) << badLength;
    EXPECT_EQ(opener.open("simulator"), nullptr);  // a path, and there is none
    EXPECT_EQ(opener.open(""), nullptr);
}

}  // namespace

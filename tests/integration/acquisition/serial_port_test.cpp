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

#include "acquisition/line_device.h"
#include "acquisition/measurement_store.h"

namespace {

namespace fs = std::filesystem;

struct Pty {
    int master = -1;
    std::string slave;
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = ptsname(master);
    }
    ~Pty()
    {
        if (master >= 0)
            close(master);
    }
};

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

    // A second opener, even this program again, is refused while the first holds it.
    const OpenOutcome second = openWithBound(pty.slave);
    ASSERT_TRUE(second.finished);
    EXPECT_FALSE(second.opened);
    EXPECT_EQ(second.failure.rfind("flock failed", 0), 0u) << second.failure;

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

TEST(SystemLineDeviceOpener, SimNamesOpenTheSimulatedVehicleOthersAreDevicePaths)
{
    MeasurementStore store;
    SystemLineDeviceOpener opener(store);
    EXPECT_NE(opener.open("sim"), nullptr);
    EXPECT_NE(opener.open("sim:town"), nullptr);
    EXPECT_NE(opener.open("sim:highway"), nullptr);
    EXPECT_NE(opener.open("sim:stress"), nullptr);
    EXPECT_EQ(opener.open("sim:moon"), nullptr);
    EXPECT_EQ(opener.open("simulator"), nullptr);  // a path, and there is none
    EXPECT_EQ(opener.open(""), nullptr);
}

}  // namespace

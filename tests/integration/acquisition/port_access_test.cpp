// A port the user may not open: serial ports belong to a group (dialout on Debian), and the reason
// a refused open gives must lead a technician there. Run as root, the test opens the port itself
// and, in a child that drops to an unprivileged user with no groups and no capabilities, sees the
// refusal a car PC's driver account meets.
#include "acquisition/linux_serial_port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "../../support/pseudo_terminal.h"

namespace {

using testpty::Pty;

// What openLinuxSerialPort says in a child running as `uid`/`gid` with no supplementary groups.
std::string failureAs(const std::string& path, uid_t uid, gid_t gid)
{
    int out[2];
    if (pipe(out) != 0)
        return "(pipe failed)";
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        std::string failure = "(dropping rights failed)";
        if (setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0) {
            failure.clear();
            if (openLinuxSerialPort(path, &failure))
                failure = "(opened)";
        }
        [[maybe_unused]] const ssize_t written = write(out[1], failure.data(), failure.size());
        _exit(0);
    }
    close(out[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return said;
}

TEST(PortAccess, ARefusedOpenNamesTheGroupThatMayUseThePort)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the port to a group and drop to another user";
    const group* dialout = getgrnam("dialout");
    const passwd* nobody = getpwnam("nobody");
    if (!dialout || !nobody)
        GTEST_SKIP() << "no dialout group or nobody user here";
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    ASSERT_EQ(chown(pty.slave.c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chmod(pty.slave.c_str(), 0660), 0);

    const std::string refused = failureAs(pty.slave, nobody->pw_uid, nobody->pw_gid);
    EXPECT_EQ(refused.rfind("open failed: Permission denied; ", 0), 0u) << refused;
    EXPECT_NE(refused.find("sudo adduser nobody dialout"), std::string::npos) << refused;
    EXPECT_NE(refused.find("log in again"), std::string::npos) << refused;

    // In the group (as after the next login) the same user opens it; so does root.
    EXPECT_EQ(failureAs(pty.slave, nobody->pw_uid, dialout->gr_gid), "(opened)");
    std::string failure;
    EXPECT_NE(openLinuxSerialPort(pty.slave, &failure), nullptr) << failure;

    // A refusal for another reason carries no word about groups.
    const std::string missing = failureAs("/dev/varnok-no-such-port", nobody->pw_uid, nobody->pw_gid);
    EXPECT_EQ(missing, "open failed: No such file or directory");
}

}  // namespace

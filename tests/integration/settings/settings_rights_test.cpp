// A save must leave everyone with the rights they had: owner, group, mode, POSIX ACLs and other
// extended attributes, for root and for a real other user (the dashboard runs as a normal user).
// These tests need root to become other users and to hand files to them; they skip without it.
#include "settings/settings.h"

#include "platform/exceptions.h"
#include "settings/settings_batch.h"
#include "settings_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace settingstest;

const std::string kInitial = "[const]\r\nport=sim\r\n[data]\r\nGamma=1\r\n";
const std::string kGammaZero = "[const]\r\nport=sim\r\n[data]\r\nGamma=0\r\n";

constexpr uid_t kDriver = 4242;
constexpr uid_t kMechanic = 4244;
constexpr gid_t kDriverGroup = 4242;
constexpr gid_t kMechanicGroup = 4244;
constexpr gid_t kCarGroup = 4343;  // the group both may share

struct stat statOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Exit codes of a child's save: 0 saved; 1 refused; 2 saved but the content is wrong.
int saveGammaZero(const std::string& path)
{
    try {
        SettingsBatch batch(path);
        batch.writeString("data", "Gamma", "0");
        batch.release();
    } catch (const EIniFileException& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return readFile(path) == kGammaZero ? 0 : 2;
}

#define REQUIRE_ROOT()                                                   \
    do {                                                                 \
        if (::geteuid() != 0)                                            \
            GTEST_SKIP() << "needs root to act as other users";          \
    } while (0)

// ---- Owner and group ------------------------------------------------------------------------

TEST(SettingsOwnership, ASaveKeepsTheGroupAndForRootTheOwner)
{
    REQUIRE_ROOT();
    struct Case {
        const char* name;
        std::optional<Credentials> saver;  // nothing: root
        uid_t fileUid;
        gid_t fileGid;
        mode_t fileMode, folderMode;
        uid_t expectedUid;
        gid_t expectedGid;
    } cases[] = {
        {"root keeps owner and group", std::nullopt, kDriver, kCarGroup, 0664, 0775, kDriver, kCarGroup},
        {"a member of the file's group keeps the group", Credentials{kDriver, kDriverGroup, {kCarGroup}}, 0,
         kCarGroup, 0664, 0775, kDriver, kCarGroup},
        {"not a member: saved with the user's own group", Credentials{kDriver, kDriverGroup, {}}, 0, kCarGroup,
         0666, 0777, kDriver, kDriverGroup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("VARNOK.ini");
        writeFile(path, kInitial);
        ASSERT_EQ(::chown(dir.path().c_str(), 0, kCarGroup), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), c.folderMode), 0);
        ASSERT_EQ(::chown(path.c_str(), c.fileUid, c.fileGid), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);

        const int status = c.saver ? asUser(*c.saver, [&] { return saveGammaZero(path); })
                                   : inChild([&] { return saveGammaZero(path); });
        ASSERT_NE(status, 77) << "could not become the other user";
        ASSERT_EQ(status, 0);
        const struct stat st = statOf(path);
        EXPECT_EQ(st.st_uid, c.expectedUid);
        EXPECT_EQ(st.st_gid, c.expectedGid);
        EXPECT_EQ(st.st_mode & 07777, c.fileMode);
    }
}

TEST(SettingsOwnership, AnotherMemberOfTheGroupCanStillSaveAfterTheFirst)
{
    REQUIRE_ROOT();
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    writeFile(path, kInitial);
    ASSERT_EQ(::chown(dir.path().c_str(), 0, kCarGroup), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0775), 0);
    ASSERT_EQ(::chown(path.c_str(), 0, kCarGroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);

    ASSERT_EQ(asUser({kDriver, kDriverGroup, {kCarGroup}}, [&] { return saveGammaZero(path); }), 0);
    writeFile(path, kInitial);  // as root, in place: owner and group stay as the driver's save left them
    EXPECT_EQ(asUser({kMechanic, kMechanicGroup, {kCarGroup}}, [&] { return saveGammaZero(path); }), 0)
        << "the second user of the group is refused";
}

// ---- POSIX ACLs and other extended attributes -----------------------------------------------

std::optional<std::string> attribute(const std::string& path, const char* name)
{
    char buffer[4096];
    const ssize_t n = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
    if (n < 0)
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Whether `who` may write `path`: 0 if so, else the errno of the refusal (EACCES when the rights
// say no). 77 means the child could not become `who`, which is no answer at all.
int writeAccessAs(const Credentials& who, const std::string& path)
{
    return asUser(who, [&] { return ::access(path.c_str(), W_OK) == 0 ? 0 : errno; });
}

bool run(const std::string& command)
{
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

constexpr const char* kAcl = "system.posix_acl_access";

TEST(SettingsAttributes, ACLsAndUserAttributesAreKept)
{
    REQUIRE_ROOT();
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    writeFile(path, kInitial);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The driver (no group, not the owner) may write through a named-user entry, and may make
    // the replacement in the folder through another; the mask narrows the group to reading.
    if (!run("setfacl -m u:" + std::to_string(kDriver) + ":rw-,g::r--,m::rw- " + quoted(path))
        || !run("setfacl -m u:" + std::to_string(kDriver) + ":rwx " + quoted(dir.path())))
        GTEST_SKIP() << "no setfacl, or ACLs are not supported here";
    ASSERT_EQ(::setxattr(path.c_str(), "user.origin", "garage", 6, 0), 0);
    const std::optional<std::string> acl = attribute(path, kAcl);
    ASSERT_TRUE(acl);
    const mode_t mode = statOf(path).st_mode & 07777;

    // Saved by root, then by the driver through the ACL's entry (the file then becomes the
    // driver's, as with any editor; the ACL stays as it was).
    for (const char* saver : {"root", "the driver"}) {
        SCOPED_TRACE(saver);
        writeFile(path, kInitial);
        const int status = saver == std::string("root")
                               ? saveGammaZero(path)
                               : asUser({kDriver, kDriverGroup, {}}, [&] { return saveGammaZero(path); });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(attribute(path, kAcl), acl);
        EXPECT_EQ(attribute(path, "user.origin"), std::optional<std::string>("garage"));
        EXPECT_EQ(statOf(path).st_mode & 07777, mode);
        // The rights the ACL gives are rights: the driver may write, someone else may not.
        EXPECT_EQ(writeAccessAs({kDriver, kDriverGroup, {}}, path), 0);
        EXPECT_EQ(writeAccessAs({kMechanic, kMechanicGroup, {}}, path), EACCES);
    }
}

TEST(SettingsAttributes, AFolderDefaultACLDoesNotWidenAFileThatHadNone)
{
    REQUIRE_ROOT();
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    if (!run("setfacl -d -m u:" + std::to_string(kMechanic) + ":rw- " + quoted(dir.path())))
        GTEST_SKIP() << "no setfacl, or ACLs are not supported here";
    writeFile(path, kInitial);
    ASSERT_TRUE(run("setfacl -b " + quoted(path)));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_FALSE(attribute(path, kAcl));

    ASSERT_EQ(saveGammaZero(path), 0);
    EXPECT_FALSE(attribute(path, kAcl)) << "the folder's default ACL gave the new file rights the old had not";
    EXPECT_EQ(statOf(path).st_mode & 07777, 0644u);
    EXPECT_EQ(writeAccessAs({kMechanic, kMechanicGroup, {}}, path), EACCES);
}

TEST(SettingsAttributes, AnAttributeThatCannotBeKeptRefusesTheSave)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    writeFile(path, kInitial);
    if (::setxattr(path.c_str(), "user.origin", "garage", 6, 0) != 0)
        GTEST_SKIP() << "no user attributes on this file system";
    SystemCallsOverride fault;
    fault.calls().fsetxattr = [](int, const char*, const void*, std::size_t, int) {
        errno = EPERM;
        return -1;
    };
    {
        SettingsBatch batch(path);
        batch.writeString("data", "Gamma", "0");
        try {
            batch.release();
            ADD_FAILURE() << "saved without the attribute";
        } catch (const EIniFileException& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
        }
    }
    EXPECT_EQ(readFile(path), kInitial);
    EXPECT_EQ(attribute(path, "user.origin"), std::optional<std::string>("garage"));
    EXPECT_EQ(dir.entries().size(), 1u);
}

// ---- What a normal user is told -------------------------------------------------------------

TEST(SettingsAsUser, AnUnreadableFileIsReportedAsSuch)
{
    REQUIRE_ROOT();
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    writeFile(path, "[const]\nk_rashod=1\nk_dist=1\n");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);  // root's own
    // 0: the report names the file; 1: a conversion error instead; 2: no error at all.
    const int status = asUser({kDriver, kDriverGroup, {}}, [&] {
        MeasurementStore store;
        FakeDialogs dialogs;
        FakeProcessEnd processEnd;
        try {
            LoadSettings(store, path, dialogs, processEnd, RegionalSettings{});
        } catch (const EIniFileException& e) {
            return std::string(e.what()) == "Unable to read " + path ? 0 : 3;
        } catch (const EConvertError&) {
            return 1;
        }
        return 2;
    });
    ASSERT_NE(status, 77);
    EXPECT_EQ(status, 0);
}

TEST(SettingsAsUser, AFolderThatCannotBeSearchedShowsTheBoxAndLogsTheReason)
{
    REQUIRE_ROOT();
    TempDir dir;
    const std::string folder = dir.file("locked");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = folder + "/VARNOK.ini";
    writeFile(path, kInitial);
    // 0: box shown and the reason logged; 1: no box; 2: nothing logged.
    const int status = asUser({kDriver, kDriverGroup, {}}, [&] {
        FakeDialogs dialogs;
        FakeProcessEnd processEnd;
        ::testing::internal::CaptureStderr();
        try {
            guardedOpen(path, dialogs, processEnd);
        } catch (const ProcessEndRequested&) {
        }
        const std::string logged = ::testing::internal::GetCapturedStderr();
        if (dialogs.shown.size() != 1 || dialogs.shown[0].text != "Файл настроек не найден")
            return 1;
        return logged == "varnok: " + path + ": " + std::strerror(EACCES) + "\n" ? 0 : 2;
    });
    ASSERT_NE(status, 77);
    EXPECT_EQ(status, 0);
}

// Known and documented: a file bind-mounted on its own cannot be renamed over. The save is
// refused and nothing is lost.
TEST(SettingsAsUser, ASingleFileBindMountRefusesTheSaveAndLosesNothing)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    const std::string source = dir.file("source.ini");
    writeFile(path, kInitial);
    writeFile(source, kInitial);
    const int status = inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 77;
        return saveGammaZero(path) == 1 && readFile(path) == kInitial && readFile(source) == kInitial ? 0 : 1;
    });
    if (status == 77)
        GTEST_SKIP() << "no permission to bind-mount here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(dir.entries().size(), 2u) << "no temporary file left";
}

}  // namespace

/*
 * Runs SettingsBatch against real files in temporary folders and compares the bytes on disk before
 * and after release(). Writes collect in the batch's own copy and reach the file through a
 * replace, so inode, mode bits, timestamps and the folder listing are checked along with the
 * content. Tests that change mounts or the user id do so in a child process, whose exit code
 * carries the result back. The last two tests set a second thread against the same file and expect
 * the lock between batches to keep both edits.
 */
#include "settings/settings_batch.h"

#include "platform/exceptions.h"
#include "settings/settings_file.h"
#include "settings_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

using settingstest::inChild;
using settingstest::readFile;
using settingstest::Refusal;
using settingstest::refusalOf;
using settingstest::TempDir;
using settingstest::writeFile;

// Follows links, so for a linked path it describes the target. A failed stat marks the test as
// failed but does not stop it, and the zeroed struct is returned.
struct stat statOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

const std::string kInitial = "[const]\r\nport=sim\r\n[data]\r\nGamma=1\r\n";

TEST(SettingsBatch, WritesReachTheFileOnlyAtReleaseByReplacingIt)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    writeFile(path, kInitial);
    // 0640 is neither the 0600 that mkstemp gives a new file nor the 0644 that a common umask
    // leaves, so finding it after the replace shows that the bits were carried over.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // A rename over the name brings in another inode, while a write in place would keep this one.
    const ino_t before = statOf(path).st_ino;

    SettingsBatch batch(path);
    EXPECT_TRUE(batch.fileExists());
    // Sections and keys match without regard to case; a lookup that missed would return the
    // default "x".
    EXPECT_EQ(batch.readString("DATA", "gamma", "x"), "1");
    batch.writeString("data", "Gamma", "0");
    // The batch sees its own pending write although the file still holds 1.
    EXPECT_EQ(batch.readString("data", "Gamma", "x"), "0");
    EXPECT_EQ(readFile(path), kInitial) << "nothing on disk before release";

    batch.release();
    EXPECT_EQ(readFile(path), "[const]\r\nport=sim\r\n[data]\r\nGamma=0\r\n");
    const struct stat after = statOf(path);
    EXPECT_NE(after.st_ino, before) << "replaced, not rewritten in place";
    EXPECT_EQ(after.st_mode & 07777, 0640u) << "permission bits kept";
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"VARNOK.ini"}) << "no temporary file left";
}

TEST(SettingsBatch, ALinkedFileIsReplacedWhereItLivesAndTheLinkStays)
{
    // Link and target live in different folders, so a replace aimed at the link's own folder would
    // show up as a regular file there.
    TempDir root;
    TempDir elsewhere;
    const std::string target = elsewhere.file("cars.ini");
    const std::string link = root.file("VARNOK.ini");
    writeFile(target, kInitial);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    SettingsBatch batch(link);
    batch.writeString("data", "Gamma", "0");
    batch.release();

    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report the target.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is not replaced by a regular file";
    EXPECT_EQ(readFile(target), "[const]\r\nport=sim\r\n[data]\r\nGamma=0\r\n");
    EXPECT_EQ(elsewhere.entries(), std::vector<std::string>{"cars.ini"}) << "no temporary file left";
}

TEST(SettingsBatch, BatchWithoutWritesLeavesTheFileAlone)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    writeFile(path, kInitial);
    const struct stat before = statOf(path);
    {
        SettingsBatch batch(path);
        EXPECT_EQ(batch.readString("const", "port", ""), "sim");
        EXPECT_EQ(batch.readString("const", "none", "dflt"), "dflt");
        batch.release();
    }
    // Both inode and modification time are compared: a replace would change the first, a rewrite
    // in place the second.
    const struct stat after = statOf(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST(SettingsBatch, MissingFileIsCreatedAndDestructorReleases)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    {
        SettingsBatch batch(path);
        EXPECT_FALSE(batch.fileExists());
        EXPECT_EQ(batch.readString("data", "t_day", "08:00:00"), "08:00:00");
        // There is no release() here, so the write must reach the file when the batch is destroyed
        // at the closing brace. The new file gets its section header and CRLF line ends.
        batch.writeString("data", "Gamma", "1");
    }
    EXPECT_EQ(readFile(path), "[data]\r\nGamma=1\r\n");
}

TEST(SettingsBatch, FileWhoseModeGrantsNoWriteIsReadOnlyEvenForRoot)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    writeFile(path, kInitial);
    // Root may open a 0444 file for writing, so the refusal cannot come from a failed open alone;
    // the mode bits themselves have to count.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    {
        SettingsBatch batch(path);
        const Refusal r = refusalOf([&] { batch.writeString("data", "Gamma", "0"); });
        EXPECT_EQ(r.message, "Unable to write to " + path);
        EXPECT_NE(r.cause.find(path), std::string::npos) << r.cause;
        // The refused write left nothing pending, so the release has nothing to report.
        EXPECT_NO_THROW(batch.release());
    }
    EXPECT_EQ(readFile(path), kInitial);
    EXPECT_EQ(dir.entries().size(), 1u);
}

TEST(SettingsBatch, FailureAtReleaseIsReportedAndLeavesNoTemporaryFile)
{
    TempDir dir;
    const std::string folder = dir.file("gone");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/VARNOK.ini";
    writeFile(path, kInitial);

    SettingsBatch batch(path);
    batch.writeString("data", "Gamma", "0");
    // The folder vanishes between the write and the release (a removed USB stick, say).
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // rmdir only removes an empty folder, so this also shows that the pending write has put no
    // other file beside the settings.
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    const Refusal r = refusalOf([&] { batch.release(); });
    EXPECT_EQ(r.message, "Unable to write to " + path);
    EXPECT_NE(r.cause.find(folder), std::string::npos) << r.cause;
    EXPECT_TRUE(dir.entries().empty());
}

TEST(SettingsBatch, FileThatCannotBeReadIsNeverReplaced)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    SettingsBatch batch(path);  // must not block on the FIFO
    EXPECT_EQ(batch.readString("const", "port", "dflt"), "dflt");
    // Replacing something whose content was never read would lose it, so the write is refused at
    // once although reads fall back to their defaults.
    EXPECT_EQ(refusalOf([&] { batch.writeString("data", "Gamma", "1"); }).message,
              "Unable to write to " + path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Exit codes of the child checks: 0 all as expected; 1 the write was not refused; 2 wrong message;
// 3 the file changed.
int refusedWriteLeavesFile(const std::string& path, const std::string& bytes)
{
    {
        SettingsBatch batch(path);
        // Code 4: the file was not even read, so a refused write would say nothing about write
        // permission.
        if (batch.readString("const", "port", "") != "sim")
            return 4;
        const Refusal r = refusalOf([&] { batch.writeString("data", "Gamma", "0"); });
        // refusalOf reports this text when the call threw nothing.
        if (r.message == "(no exception)")
            return 1;
        if (r.message != "Unable to write to " + path)
            return 2;
    }
    return readFile(path) == bytes ? 0 : 3;
}

TEST(SettingsBatchReadOnlyPlace, ReadOnlyMount)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    writeFile(path, kInitial);
    // MS_PRIVATE keeps the new mounts from spreading to the parent's namespace. Read-only takes a
    // second call because the kernel ignores that flag when the bind is first made. Code 77 means
    // that the setup was not permitted and becomes a skip below.
    const int status = inChild([&] {
        // A private mount namespace: the read-only bind disappears with the child.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0
            || ::mount(nullptr, dir.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return 77;
        return refusedWriteLeavesFile(path, kInitial);
    });
    if (status == 77)
        GTEST_SKIP() << "no permission to make a read-only mount here";
    EXPECT_EQ(status, 0);
}

TEST(SettingsBatchReadOnlyPlace, ReleaseOnAMountThatTurnedReadOnly)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    writeFile(path, kInitial);
    const int status = inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount(dir.path().c_str(), dir.path().c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 77;
        // The mount is still writable here, so the write is accepted and only the release can
        // fail.
        SettingsBatch batch(path);
        batch.writeString("data", "Gamma", "0");
        // The kernel refuses this remount while a file on the mount is open for writing, so it
        // also relies on the batch holding no such descriptor between write and release.
        if (::mount(nullptr, dir.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return 77;
        const Refusal r = refusalOf([&] { batch.release(); });
        if (r.message != "Unable to write to " + path)
            return 2;
        if (r.cause.find("Read-only file system") == std::string::npos)
            return 5;
        return readFile(path) == kInitial ? 0 : 3;
    });
    if (status == 77)
        GTEST_SKIP() << "no permission to make a read-only mount here";
    EXPECT_EQ(status, 0);
}

TEST(SettingsBatchReadOnlyPlace, UnprivilegedUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    writeFile(path, kInitial);
    // Others need search permission on the folder to reach the file; without it the child would
    // stop at code 4 instead of testing the write.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);  // writable by its owner (root), not by nobody
    const int status = inChild([&] {
        // The group goes first, since after setuid the process no longer has the right to change
        // it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 77;
        return refusedWriteLeavesFile(path, kInitial);
    });
    ASSERT_NE(status, 77) << "could not become nobody";
    EXPECT_EQ(status, 0);
}

}  // namespace

namespace {

// The service tool writes a calibration constant while the dashboard saves its totals: whichever
// renames last must not put back what the other wrote. The tool's replace is held in its fsync (a
// slow card) until the dashboard's save has run or half a second has passed; without a lock
// between the two, the dashboard's distance was undone by the tool's older copy.
TEST(SettingsEditLock, AnEditThatLandsDuringAnotherOnesReplaceIsKept)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    settingstest::writeFile(path, "[const]\nk_dist=0.39174208\n[data]\ndist=258.2\n");
    settingstest::SystemCallsOverride calls;
    // The replaced fsync serves both threads, so the thread id decides which call is held.
    const std::thread::id tool = std::this_thread::get_id();
    std::promise<void> toolInFsync;
    std::promise<void> saved;
    std::future<void> savedFuture = saved.get_future();
    bool held = false;
    calls.calls().fsync = [&, real = calls.real().fsync](int fd) {
        if (std::this_thread::get_id() == tool && !held) {
            // Only the tool's first fsync is held: a second set_value on the promise would throw.
            // The flag needs no lock because the other thread fails the id check before reading
            // it.
            held = true;
            toolInFsync.set_value();
            // The wait is bounded because, with the lock working, the dashboard cannot finish
            // until the tool does.
            savedFuture.wait_for(std::chrono::milliseconds(500));
        }
        return real(fd);
    };
    std::thread dashboard([&, inFsync = toolInFsync.get_future()]() mutable {
        inFsync.wait();
        // k_dist on disk is still the old value at this point, yet the release must keep the
        // tool's 0.362529.
        SettingsBatch batch(path);
        batch.writeString("data", "dist", "316.9");
        batch.release();
        saved.set_value();
    });
    SettingsBatch batch(path);
    batch.writeString("const", "k_dist", "0.362529");
    batch.release();
    dashboard.join();
    EXPECT_EQ(readFile(path), "[const]\nk_dist=0.362529\n[data]\ndist=316.9\n");
}

// A rewrite of the file's own values (init-root) holds the lock from its read: a save that comes
// between its read and its write is not undone by it.
TEST(SettingsEditLock, AWholeSpanBatchKeepsASaveFromLandingBetweenItsReadAndItsWrite)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    settingstest::writeFile(path, "[data]\ndist=258,2\n");
    // Declared outside the block because it can only be joined after rewrite has released the
    // lock; joining earlier would wait forever.
    std::thread dashboard;
    {
        SettingsBatch rewrite(path, SettingsBatch::WholeSpan{});
        dashboard = std::thread([&] {
            SettingsBatch batch(path);
            batch.writeString("data", "dist", "316.9");
            batch.release();
        });
        // The save waits for the lock meanwhile; without it, it would land here and be undone.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // This value comes from the older 258,2. Had the save landed before it, 316.9 would be
        // overwritten; with the lock the save comes second and wins.
        rewrite.writeString("data", "dist", "258.2");
        rewrite.release();
    }
    dashboard.join();
    EXPECT_EQ(readFile(path), "[data]\ndist=316.9\n");
}

}  // namespace

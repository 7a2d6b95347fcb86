// What the driver is told about a save must be what happened to the file: failures of single
// system calls (made to fail through the settings file's system-call table), a file changed under
// a running batch, links, long names, byte-order marks and totals that are not numbers.
#include "settings/settings.h"

#include "platform/exceptions.h"
#include "settings/settings_batch.h"
#include "settings_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace settingstest;

const std::string kInitial = "[const]\r\nport=sim\r\nk_dist=0.39174208\r\n[data]\r\nGamma=1\r\n";
// kInitial after the one edit Gamma=0, with each other byte unchanged.
const std::string kGammaZero = "[const]\r\nport=sim\r\nk_dist=0.39174208\r\n[data]\r\nGamma=0\r\n";

// Lets a replaced fsync, which sees only a descriptor, tell the folder's sync from that of the
// temporary file. A failed fstat counts as not a directory.
bool isDirectory(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- A refused release changes nothing, and nothing repeats it --------------------------------

TEST(SettingsReleaseFailure, ARefusedReleaseLeavesTheFileAndIsNeverRetried)
{
    // Each row breaks one step of the replace, in the order the steps run: sync the temporary
    // file, then rename it.
    struct Case {
        const char* name;
        bool failFileSync, failRename;
    } cases[] = {
        {"fsync of the temporary file", true, false},
        {"rename over the file", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("VARNOK.ini");
        writeFile(path, kInitial);
        int fileSyncs = 0, renames = 0;
        // Outlives the inner block below, so an attempt made by the batch's destructor would still
        // pass through these functions and be counted.
        SystemCallsOverride fault;
        // The real function is captured by value, so calls that are not meant to fail still do
        // their work. Folder syncs pass through uncounted.
        fault.calls().fsync = [&, real = fault.real().fsync](int fd) {
            if (!isDirectory(fd)) {
                ++fileSyncs;
                if (c.failFileSync) {
                    // errno must be set as the system would set it, since a return of -1 alone
                    // gives the caller no reason to report.
                    errno = EIO;
                    return -1;
                }
            }
            return real(fd);
        };
        fault.calls().rename = [&, real = fault.real().rename](const char* from, const char* to) {
            ++renames;
            if (c.failRename) {
                errno = EBUSY;
                return -1;
            }
            return real(from, to);
        };
        {
            SettingsBatch batch(path);
            batch.writeString("data", "Gamma", "0");
            const Refusal r = refusalOf([&] { batch.release(); });
            EXPECT_EQ(r.message, "Unable to write to " + path);
            // The cause has to name the step that failed, not just the file.
            EXPECT_NE(r.cause.find(c.failRename ? "rename" : "fsync"), std::string::npos) << r.cause;
            // Told "not saved", the batch must not save after all, now or later.
            EXPECT_EQ(refusalOf([&] { batch.writeString("data", "Gamma", "2"); }).message,
                      "Unable to write to " + path);
            // After a refused release the batch is finished: a further release does nothing and
            // does not throw.
            EXPECT_NO_THROW(batch.release());
        }
        // Read after the block, so whatever the destructor does is included.
        EXPECT_EQ(readFile(path), kInitial);
        EXPECT_EQ(fileSyncs, 1) << "one attempt at the replace, not a second from the destructor";
        // A failed sync stops the replace before the rename, giving 0; in the other row the rename
        // is tried once and fails.
        EXPECT_EQ(renames, c.failFileSync ? 0 : 1);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"VARNOK.ini"}) << "no temporary file left";
    }
}

TEST(SettingsReleaseFailure, AFolderThatWillNotSyncAfterTheRenameIsNoFailedSave)
{
    // Once the rename is done the new content is in place, and syncing the folder only makes the
    // new name durable. A failure there is therefore logged and not thrown.
    struct Case {
        const char* name;
        int failures;  // of the folder's fsync, in a row
        int expectedSyncs;
        bool reported;
    } cases[] = {
        {"fails once, the retry syncs it", 1, 2, false},
        {"fails for good", 1000, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("VARNOK.ini");
        writeFile(path, kInitial);
        int folderSyncs = 0;
        SystemCallsOverride fault;
        fault.calls().fsync = [&, real = fault.real().fsync](int fd) {
            // The counter moves only for folders. With failures = 1 the first sync counts 1 and
            // fails, the second counts 2 and goes through; with 1000 both fail, and no third is
            // tried.
            if (isDirectory(fd) && ++folderSyncs <= c.failures) {
                errno = EIO;
                return -1;
            }
            return real(fd);
        };
        SettingsBatch batch(path);
        batch.writeString("data", "Gamma", "0");
        ::testing::internal::CaptureStderr();
        // Only the release runs while stderr is captured, so the log text checked below comes from
        // it alone.
        const Refusal r = refusalOf([&] { batch.release(); });
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.message, "(no exception)") << "the new content is in place: the save happened";
        EXPECT_EQ(readFile(path), kGammaZero);
        EXPECT_EQ(folderSyncs, c.expectedSyncs);
        if (c.reported) {
            EXPECT_NE(logged.find(path), std::string::npos) << logged;
            // This is the system's text for EIO, the error set above.
            EXPECT_NE(logged.find("Input/output error"), std::string::npos) << logged;
        } else {
            // A retry that succeeds leaves nothing to tell, so the log stays empty.
            EXPECT_EQ(logged, "");
        }
    }
}

TEST(SettingsReleaseFailure, AFileMadeReadOnlyAfterTheWritesIsNotReplaced)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    writeFile(path, kInitial);
    {
        SettingsBatch batch(path);
        batch.writeString("data", "Gamma", "0");
        // The write was accepted while the file was writable, so the release has to check the mode
        // again. For root a rename would succeed regardless of these bits.
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        const Refusal r = refusalOf([&] { batch.release(); });
        EXPECT_EQ(r.message, "Unable to write to " + path);
        EXPECT_NE(r.cause.find("no write permission"), std::string::npos) << r.cause;
    }
    EXPECT_EQ(readFile(path), kInitial);
}

// ---- An edit made while a batch is open survives its release ----------------------------------

TEST(SettingsConcurrentEdit, AnEditBetweenReadAndReleaseIsKept)
{
    // Each edit runs after the batch has read the file and taken two writes, but before its
    // release. The expected text is the edited file with just Gamma=0 and dist=5 applied, not the
    // batch's older copy.
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> edit;
        std::string expected;
    } cases[] = {
        {"rewritten in place, another key and a comment added",
         [](const std::string& path) {
             // The comment, k_dist=0.4 and x=y come from the edit and must survive. Gamma is
             // changed where it stands, and dist, which is new, goes to the end of its section.
             writeFile(path, "; calibrated\r\n[const]\r\nport=sim\r\nk_dist=0.4\r\n[data]\r\nGamma=1\r\nx=y\r\n");
         },
         "; calibrated\r\n[const]\r\nport=sim\r\nk_dist=0.4\r\n[data]\r\nGamma=0\r\nx=y\r\ndist=5\r\n"},
        {"replaced by an editor (new inode), the batch's key edited too",
         [](const std::string& path) {
             // The file now has LF line ends, and the added dist line must follow them. Both sides
             // changed Gamma; the batch's 0 wins over the editor's 9.
             writeFile(path + ".new", "[const]\nport=/dev/ttyUSB0\nk_dist=0.39174208\n[data]\nGamma=9\n");
             ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         "[const]\nport=/dev/ttyUSB0\nk_dist=0.39174208\n[data]\nGamma=0\ndist=5\n"},
        {"same size, same modification time (a coarse clock)",
         [](const std::string& path) {
             struct stat before {};
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             std::string bytes = readFile(path);
             // Both numbers are ten characters long, so the file size stays the same.
             bytes.replace(bytes.find("0.39174208"), 10, "0.41000000");
             const int fd = ::open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             // Written over the old bytes without truncating or renaming, which keeps the inode
             // too.
             ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             // With the times put back, inode, size and modification time all equal those the
             // batch first saw. A check of only these would miss the edit and bring back
             // 0.39174208.
             ASSERT_EQ(::futimens(fd, times), 0);
             ::close(fd);
         },
         "[const]\r\nport=sim\r\nk_dist=0.41000000\r\n[data]\r\nGamma=0\r\ndist=5\r\n"},
        {"the data section removed",
         [](const std::string& path) { writeFile(path, "[const]\r\nport=sim\r\n"); },
         "[const]\r\nport=sim\r\n[data]\r\nGamma=0\r\ndist=5\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("VARNOK.ini");
        writeFile(path, kInitial);
        SettingsBatch batch(path);
        batch.writeString("data", "Gamma", "0");
        batch.writeString("data", "dist", "5");
        c.edit(path);
        batch.release();
        EXPECT_EQ(readFile(path), c.expected);
        // In the row with the new inode the port was sim when the batch opened and is /dev/ttyUSB0
        // now, so the release must also refresh what the batch reads.
        EXPECT_EQ(batch.readString("const", "port", ""), IniDocument::parse(c.expected).get("const", "port", ""))
            << "the batch reads what is now on disk";
    }
}

TEST(SettingsConcurrentEdit, AFileRemovedMeanwhileIsWrittenFromTheBatchsCopy)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    writeFile(path, kInitial);
    SettingsBatch batch(path);
    batch.writeString("data", "Gamma", "0");
    // With no newer content to apply the edits to, the release writes the batch's whole copy,
    // including the [const] section it never touched.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    batch.release();
    EXPECT_EQ(readFile(path), kGammaZero);
}

// ---- Links and names ---------------------------------------------------------------------------

TEST(SettingsLinks, ADanglingLinkGetsItsTargetCreatedAndStaysALink)
{
    struct Case {
        const char* name;
        // Relative targets are resolved from the folder that holds the link, not from the working
        // directory. A leading @ stands for the temporary root, whose path is known only at run
        // time.
        std::vector<std::pair<std::string, std::string>> links;  // name in the root -> target
        const char* created;  // the file the save must create, relative to the root
    } cases[] = {
        {"relative", {{"VARNOK.ini", "cars.ini"}}, "cars.ini"},
        {"into a subfolder", {{"VARNOK.ini", "sub/../sub/cars.ini"}}, "sub/cars.ini"},
        {"a chain of two", {{"VARNOK.ini", "second"}, {"second", "sub/cars.ini"}}, "sub/cars.ini"},
        {"absolute", {{"VARNOK.ini", "@/sub/abs.ini"}}, "sub/abs.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        ASSERT_EQ(::mkdir(root.file("sub").c_str(), 0755), 0);
        // Taken by value because the target may be rewritten below while the table stays const.
        for (auto [name, target] : c.links) {
            if (target.front() == '@')
                target = root.path() + target.substr(1);
            // symlink does not need its target to exist, which is how the dangling links are made.
            ASSERT_EQ(::symlink(target.c_str(), root.file(name).c_str()), 0);
        }
        const std::string link = root.file("VARNOK.ini");
        {
            SettingsBatch batch(link);
            // A link without a target counts as a missing file, so the batch starts empty and the
            // save creates the target.
            EXPECT_FALSE(batch.fileExists());
            batch.writeString("data", "Gamma", "0");
            batch.release();
        }
        struct stat st {};
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is not replaced by a regular file";
        EXPECT_EQ(readFile(root.file(c.created)), "[data]\r\nGamma=0\r\n");
        // Reading through the link gives the same bytes, so the file was created where the link
        // leads.
        EXPECT_EQ(readFile(link), "[data]\r\nGamma=0\r\n");
    }
}

TEST(SettingsLinks, ALinkThatLeadsNowhereWritableIsRefused)
{
    // A loop has no final target at all. In the second row the target's folder is missing, and a
    // save creates a file but not folders.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;
    } cases[] = {
        {"a loop", {{"VARNOK.ini", "other"}, {"other", "VARNOK.ini"}}},
        {"into a missing folder", {{"VARNOK.ini", "nowhere/cars.ini"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        for (const auto& [name, target] : c.links)
            ASSERT_EQ(::symlink(target.c_str(), root.file(name).c_str()), 0);
        const std::string link = root.file("VARNOK.ini");
        const auto before = root.entries().size();
        SettingsBatch batch(link);
        // The refusal comes at the write, before a release could try to create anything.
        EXPECT_EQ(refusalOf([&] { batch.writeString("data", "Gamma", "0"); }).message,
                  "Unable to write to " + link);
        // Nothing is pending after the refusal, so this must return without throwing.
        batch.release();
        EXPECT_EQ(root.entries().size(), before) << "nothing created";
    }
}

TEST(SettingsNames, ALongFileNameCanBeSaved)
{
    // 255 bytes is the usual Linux limit for one file name, so a temporary name made by adding to
    // this one would be too long.
    for (std::size_t length : {std::size_t(200), std::size_t(243), std::size_t(255)}) {
        SCOPED_TRACE(length);
        TempDir dir;
        // The four characters of .ini complete the length: for 255 that is 251 letters and the
        // ending.
        const std::string path = dir.file(std::string(length - 4, 'v') + ".ini");
        writeFile(path, kInitial);
        SettingsBatch batch(path);
        batch.writeString("data", "Gamma", "0");
        EXPECT_EQ(refusalOf([&] { batch.release(); }).message, "(no exception)");
        EXPECT_EQ(readFile(path), kGammaZero);
        EXPECT_EQ(dir.entries().size(), 1u) << "no temporary file left";
    }
}

TEST(SettingsNames, AFileWithASecondNameIsReportedAtLoadAndTheOtherNameKeepsTheOldContent)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    const std::string other = dir.file("backup.ini");
    const std::string bytes = "[const]\nk_rashod=1\nk_dist=1\n[data]\ndist=3\n";
    writeFile(path, bytes);
    // A hard link: both names now lead to one inode whose link count is 2, the number the log must
    // give.
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    MeasurementStore store;
    FakeDialogs dialogs;
    FakeProcessEnd processEnd;
    ::testing::internal::CaptureStderr();
    LoadSettings(store, path, dialogs, processEnd, RegionalSettings{});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(path + " has 2 names"), std::string::npos) << logged;

    // The file holds only dist out of the four totals, so saving adds the others and is sure to
    // change the content.
    SettingsBatch batch = guardedOpen(path, dialogs, processEnd);
    SaveTotals(batch, store, RegionalSettings{});
    batch.release();
    // Known and documented: the replace gives this name a new file; the other name keeps the old.
    EXPECT_NE(readFile(path), bytes);
    EXPECT_EQ(readFile(other), bytes);
}

// ---- What loads and what is written -------------------------------------------------------------

TEST(SettingsLoadSave, AByteOrderMarkDoesNotHideTheFirstSection)
{
    // If these three bytes were taken as part of the first line, [data] would not be recognised
    // and its totals would load as defaults.
    const std::string bom = "\xEF\xBB\xBF";
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    writeFile(path, bom + "[data]\r\ndist=12.5\r\nimpuls_speed=7\r\n[const]\r\nk_rashod=1\r\nk_dist=2\r\n");
    MeasurementStore store;
    FakeDialogs dialogs;
    FakeProcessEnd processEnd;
    LoadSettings(store, path, dialogs, processEnd, RegionalSettings{});
    // 12.5 has an exact float value, so a plain comparison is enough.
    EXPECT_EQ(store.distanceMetres.load(), 12.5f);
    EXPECT_EQ(store.speedPulseTotal.load(), 7);

    SettingsBatch batch = guardedOpen(path, dialogs, processEnd);
    SaveTotals(batch, store, RegionalSettings{});
    batch.release();
    // dist and impuls_speed keep their places, while rashod and tim, which were absent, are added
    // at the end of [data] and not after [const]. The mark stays at the front.
    EXPECT_EQ(readFile(path), bom + "[data]\r\ndist=12.5\r\nimpuls_speed=7\r\nrashod=0\r\ntim=0\r\n"
                                    "[const]\r\nk_rashod=1\r\nk_dist=2\r\n");
}

TEST(SettingsLoadSave, TotalsThatAreNotFiniteAreWrittenSoThatTheFileLoads)
{
    constexpr float fInf = std::numeric_limits<float>::infinity();
    constexpr double dInf = std::numeric_limits<double>::infinity();
    constexpr float fMax = std::numeric_limits<float>::max();
    constexpr double dMax = std::numeric_limits<double>::max();
    struct Case {
        const char* name;
        float fuel, dist;
        double tim;
    } cases[] = {
        {"infinite", fInf, -fInf, dInf},
        {"not a number", std::nanf(""), -std::nanf(""), std::nan("")},
        {"the largest finite values", fMax, -fMax, dMax},
        {"mixed", 1.5f, std::nanf(""), -dInf},
    };
    // The same separator is used for saving and loading, so both number formats are taken through
    // the full round trip.
    for (const char* separator : {".", ","}) {
        RegionalSettings regional;
        regional.decimalSeparator = separator;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", separator " + separator);
            TempDir dir;
            const std::string path = dir.file("VARNOK.ini");
            // No totals are in the file at first, so what is loaded later can only come from
            // SaveTotals.
            writeFile(path, "[const]\nk_rashod=1\nk_dist=1\n");
            MeasurementStore store;
            store.fuelLitres.store(c.fuel);
            store.distanceMetres.store(c.dist);
            store.injectorSecondsTotal.store(c.tim);
            FakeDialogs dialogs;
            FakeProcessEnd processEnd;
            {
                // The block ends the batch before the file is loaded again.
                SettingsBatch batch = guardedOpen(path, dialogs, processEnd);
                SaveTotals(batch, store, regional);
                batch.release();
            }
            MeasurementStore loaded;
            ASSERT_NO_THROW(LoadSettings(loaded, path, dialogs, processEnd, regional)) << readFile(path);
            // Not-a-number comes back as 0; infinity, and the largest value itself, as the largest
            // value that survives fifteen digits, with its sign: for float a step below its
            // largest, for double within the fifteen digits; any other number as itself.
            auto expectBack = [](double saved, double back, double max, double tolerance) {
                // Floats arrive here widened to double, which is exact, so comparing with max
                // works for both types. Dividing by max with the saved sign gives about 1 when the
                // sign was kept and about -1 when it was lost, which fails the check.
                if (std::isnan(saved))
                    EXPECT_EQ(back, 0.0);
                else if (std::isinf(saved) || std::fabs(saved) == max)
                    EXPECT_NEAR(back / std::copysign(max, saved), 1.0, tolerance) << back;
                else
                    EXPECT_EQ(back, saved);
            };
            // One step below the largest float is a relative difference of about 6e-8, well within
            // the 4.8e-7 allowed here.
            const double fTolerance = 4 * std::numeric_limits<float>::epsilon();
            // To fifteen digits the largest double rounds up to 1.79769313486232e308, which is out
            // of range. The value just below, ending in 231, is short by about 3e-15 and so within
            // this limit.
            const double dTolerance = 1e-14;
            expectBack(c.fuel, loaded.fuelLitres.load(), fMax, fTolerance);
            expectBack(c.dist, loaded.distanceMetres.load(), fMax, fTolerance);
            expectBack(c.tim, loaded.injectorSecondsTotal.load(), dMax, dTolerance);
        }
    }
}

// ---- What the driver and the log are told -----------------------------------------------------

TEST(SettingsReports, AFileThatExistsButCannotBeReadIsSaidSo)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    // The path exists but has no content to read, which must not be mistaken for a missing file.
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    MeasurementStore store;
    FakeDialogs dialogs;
    FakeProcessEnd processEnd;
    const Refusal r = refusalOf([&] { LoadSettings(store, path, dialogs, processEnd, RegionalSettings{}); });
    EXPECT_EQ(r.message, "Unable to read " + path);
    EXPECT_NE(r.cause.find("not a regular file"), std::string::npos) << r.cause;
    // Compared with a fresh store to show that the load threw before changing this value.
    EXPECT_EQ(store.litresPerSecond.load(), MeasurementStore().litresPerSecond.load()) << "nothing stored";
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST(SettingsReports, ALinkLoopShowsTheMissingFileBoxAndLogsTheReason)
{
    TempDir dir;
    const std::string path = dir.file("VARNOK.ini");
    // VARNOK.ini leads to loop and loop leads back, so opening either fails with ELOOP.
    ASSERT_EQ(::symlink("loop", path.c_str()), 0);
    ASSERT_EQ(::symlink("VARNOK.ini", dir.file("loop").c_str()), 0);
    FakeDialogs dialogs;
    FakeProcessEnd processEnd;
    ::testing::internal::CaptureStderr();
    // In this test the end of the process arrives as an exception, so the dialog and the log can
    // be examined afterwards.
    EXPECT_THROW(guardedOpen(path, dialogs, processEnd), ProcessEndRequested);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // An ASSERT, because the next line reads shown[0] and needs it to exist.
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Файл настроек не найден");
    // The box only says, in Russian, that the settings file was not found. The real reason goes to
    // the log, which must hold this line and nothing else.
    EXPECT_EQ(logged, "varnok: " + path + ": " + std::strerror(ELOOP) + "\n");

    // A plainly missing file: the log names where it was looked for, the box keeps its words.
    FakeDialogs again;
    ::testing::internal::CaptureStderr();
    // A new FakeDialogs is used so that the count below covers this call alone.
    EXPECT_THROW(guardedOpen(dir.file("absent.ini"), again, processEnd), ProcessEndRequested);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "varnok: no settings file at " + dir.file("absent.ini") + "\n");
    ASSERT_EQ(again.shown.size(), 1u);
    EXPECT_EQ(again.shown[0].text, "Файл настроек не найден");
}

}  // namespace

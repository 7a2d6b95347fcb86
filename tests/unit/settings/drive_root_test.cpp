/*
 * Checks which directory becomes the drive root and how file names are joined to it. driveRootFrom
 * gets its sources as arguments, so the order of choice is tested without touching the
 * environment; only the second test sets VARNOK_ROOT.
 */
#include "platform/drive_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace {

TEST(DriveRoot, ChoosesTheFirstUsableSource)
{
    struct Case {
        const char* varnokRoot;
        const char* xdg;
        const char* expected;
    } cases[] = {
        {"/opt/car", "/x", "/opt/car"},
        {"/opt/car/", nullptr, "/opt/car"},
        {"", "/data", "/data/varnok"},            // empty counts as unset
        {nullptr, "/data/", "/data/varnok"},
        {nullptr, "relative/data", "/home/d/.local/share/varnok"},  // relative XDG paths are ignored
        {nullptr, "", "/home/d/.local/share/varnok"},
        {nullptr, nullptr, "/home/d/.local/share/varnok"},
    };
    // The first source is used as it stands, less a trailing slash; the other two get their own
    // subdirectory.
    for (const Case& c : cases)
        EXPECT_EQ(driveRootFrom(c.varnokRoot, c.xdg, "/home/d"), c.expected);
}

TEST(DriveRoot, SettingsAndCueFilesLiveInTheRoot)
{
    ASSERT_EQ(::setenv("VARNOK_ROOT", "/tmp/varnok root", 1), 0);
    EXPECT_EQ(settingsPath(), "/tmp/varnok root/VARNOK.ini");
    EXPECT_EQ(driveRootFile("Key 1.wav"), "/tmp/varnok root/Key 1.wav");
    EXPECT_EQ(driveRootFile("NIGHTTONE.exe"), "/tmp/varnok root/NIGHTTONE.exe");
    // Only a plain file name is accepted, so the path stays directly inside the root.
    for (const char* bad : {"", ".", "..", "../etc/passwd", "a/b"})
        EXPECT_THROW(driveRootFile(bad), std::invalid_argument) << bad;
    ::unsetenv("VARNOK_ROOT");
}

}  // namespace

/*
 * Runs SoundCues against a device that records its calls, checking the exact order of opens and
 * plays, the file left sounding and the file name kept. Each test builds its own device and cues,
 * so the chosen file never carries over from one test to another. Failures are switched on in the
 * fake, which logs a call before it throws, so failed attempts show up in the expected lists too.
 */
#include "sound/sound_cues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_sound_device.h"

namespace {

// Must stay first: the paths below are built from it, and constants in one file are initialized in
// the order they are written.
const std::string root = "/media/drive";
const std::string scroll = root + "/scroll.wav";
const std::string welcome = root + "/Welcome.wav";
const std::string key = root + "/Key 1.wav";

using Calls = std::vector<std::string>;

TEST(SoundCues, EachCueOpensItsFileThenPlaysIt)
{
    struct Case {
        int32_t cue;
        std::string file;
    };
    for (const Case& c : {Case{1, scroll}, Case{2, welcome}, Case{3, key}}) {
        SCOPED_TRACE(c.cue);
        FakeSoundDevice device;
        SoundCues cues(device, root);
        cues.SoundMsg(c.cue);
        EXPECT_EQ(device.calls, (Calls{"open " + c.file, "play"}));
        EXPECT_EQ(device.playing, c.file);
        EXPECT_EQ(cues.FileName(), c.file);
    }
}

TEST(SoundCues, DriveRootWithTrailingSlashGivesOnePathSeparator)
{
    FakeSoundDevice device;
    SoundCues cues(device, root + "/");
    cues.SoundMsg(3);
    EXPECT_EQ(device.calls.front(), "open " + key);
}

TEST(SoundCues, NewCueCutsOffThePlayingOneAndStartsFromTheBeginning)
{
    FakeSoundDevice device;
    SoundCues cues(device, root);
    cues.SoundMsg(3);
    // The same cue twice in a row must open its file again, not just play it.
    cues.SoundMsg(3);
    cues.SoundMsg(1);
    EXPECT_EQ(device.calls,
              (Calls{"open " + key, "play", "open " + key, "play", "open " + scroll, "play"}));
    EXPECT_EQ(device.playing, scroll);
}

TEST(SoundCues, NumberOutsideTheTableReplaysTheLastChosenFile)
{
    // 0 and 4 lie just outside the cues 1 to 3; the other two are far out on either side.
    for (int32_t outside : {0, 4, -1, 2147483647}) {
        SCOPED_TRACE(outside);
        FakeSoundDevice device;
        SoundCues cues(device, root);
        cues.SoundMsg(2);
        cues.SoundMsg(3);
        // Drops the four calls of the two valid cues, so only the replay is compared. Cue 2 came
        // first to show that the latest choice counts, not the first.
        device.calls.clear();
        cues.SoundMsg(outside);
        EXPECT_EQ(device.calls, (Calls{"open " + key, "play"}));
        EXPECT_EQ(cues.FileName(), key);
    }
}

TEST(SoundCues, NumberOutsideTheTableBeforeAnyCuePlaysNothing)
{
    FakeSoundDevice device;
    SoundCues cues(device, root);
    cues.SoundMsg(0);
    cues.SoundMsg(7);
    EXPECT_TRUE(device.calls.empty());
    EXPECT_TRUE(cues.FileName().empty());
}

TEST(SoundCues, FailedOpenIsSilentSkipsPlayAndLeavesNothingSounding)
{
    FakeSoundDevice device;
    device.failingPaths = {welcome};
    SoundCues cues(device, root);
    cues.SoundMsg(3);
    ASSERT_EQ(device.playing, key);
    EXPECT_NO_THROW(cues.SoundMsg(2));
    // The failed open is logged, but no play follows it.
    EXPECT_EQ(device.calls, (Calls{"open " + key, "play", "open " + welcome}));
    // The failed open closed the key sound that was still playing.
    EXPECT_TRUE(device.playing.empty());
    // The failed file stays chosen: an outside number tries it again.
    cues.SoundMsg(9);
    EXPECT_EQ(device.calls.back(), "open " + welcome);
}

TEST(SoundCues, FailedPlayIsSilentAndTheNextCueStillPlays)
{
    FakeSoundDevice device;
    device.failPlay = true;
    SoundCues cues(device, root);
    EXPECT_NO_THROW(cues.SoundMsg(1));
    device.failPlay = false;
    cues.SoundMsg(2);
    EXPECT_EQ(device.calls, (Calls{"open " + scroll, "play", "open " + welcome, "play"}));
    EXPECT_EQ(device.playing, welcome);
}

} // namespace

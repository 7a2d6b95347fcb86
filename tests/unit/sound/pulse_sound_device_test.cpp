// The sound device's side that needs no audio server: which files it refuses (at once, whatever
// they are), and what becomes of a cue when no server is there or the device is not started yet.
// Playing through a real server is tested in integration/sound.
#include "sound/pulse_sound_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_files.h"

namespace {

using namespace std::chrono_literals;
using testfiles::TempDir;
using testfiles::writeFile;

// A plain 16-bit mono WAV file of `frames` silent frames at 8 kHz.
std::string silentWave(uint32_t frames)
{
    auto le = [](uint32_t v, int n) {
        std::string b;
        for (int i = 0; i < n; ++i)
            b += char((v >> (8 * i)) & 0xFF);
        return b;
    };
    const std::string data(frames * 2, '\0');
    const std::string fmt = le(1, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2);
    const std::string body = "WAVEfmt " + le(16, 4) + fmt + "data" + le(uint32_t(data.size()), 4) + data;
    return "RIFF" + le(uint32_t(body.size()), 4) + body;
}

class PulseSoundDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No server: a socket path where nothing listens.
        ::setenv("PULSE_SERVER", ("unix:" + dir.file("no-server")).c_str(), 1);
        good = dir.file("good.wav");
        writeFile(good, silentWave(800));
    }

    TempDir dir{"varnok-sound"};
    std::string good;
};

TEST_F(PulseSoundDeviceTest, FilesThatAreNoCueSoundAreRefusedAtOnceAndStopThePlayingCue)
{
    const std::string fifo = dir.file("fifo.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writeFile(dir.file("text.wav"), "this is no sound at all");
    writeFile(dir.file("cut.wav"), silentWave(800).substr(0, 30));
    const std::string large = dir.file("large.wav");
    writeFile(large, silentWave(800));
    ASSERT_EQ(::truncate(large.c_str(), PulseSoundDevice::maxFileBytes + 1), 0);
    struct Case {
        const char* name;
        std::string path;
    };
    // A FIFO without a writer would hold the opening for good if it were opened for reading.
    for (const Case& c : {Case{"missing", dir.file("missing.wav")}, Case{"a folder", dir.path()}, Case{"a FIFO", fifo},
                          Case{"text", dir.file("text.wav")}, Case{"a header cut short", dir.file("cut.wav")},
                          Case{"larger than a cue may be", large}}) {
        SCOPED_TRACE(c.name);
        PulseSoundDevice device(PulseSoundDevice::Start::WhenEnabled);
        device.open(good);
        device.play();
        EXPECT_EQ(device.outcome(), CueOutcome::Waiting);
        EXPECT_THROW(device.open(c.path), EMCIDeviceError);
        // The cue that was waiting is gone, and nothing is open to play.
        EXPECT_EQ(device.outcome(), CueOutcome::None);
        EXPECT_EQ(device.durationUs(), 0);
        device.play();
        EXPECT_EQ(device.outcome(), CueOutcome::None);
    }
}

TEST_F(PulseSoundDeviceTest, WithNoServerTheCueIsSilent)
{
    PulseSoundDevice device;
    device.open(good);
    EXPECT_EQ(device.durationUs(), 100'000);
    device.play();
    EXPECT_EQ(device.waitForOutcome(10s), CueOutcome::Silent);
    // And again: each cue tries the server anew.
    device.play();
    EXPECT_EQ(device.waitForOutcome(10s), CueOutcome::Silent);
}

TEST_F(PulseSoundDeviceTest, DeviceStartedLaterHoldsOnlyTheLastCueUntilThen)
{
    PulseSoundDevice device(PulseSoundDevice::Start::WhenEnabled);
    device.open(good);
    device.play();
    device.play();
    // Held, not failed: the engine has not started.
    EXPECT_EQ(device.waitForOutcome(100ms), CueOutcome::Waiting);
    device.enable();
    EXPECT_EQ(device.waitForOutcome(10s), CueOutcome::Silent);
}

} // namespace

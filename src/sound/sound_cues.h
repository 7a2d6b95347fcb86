// Sound cues: short WAV files, chosen by number, that confirm the driver's actions.
//
// Threads: UI thread only (the handlers that play cues run there, and so does the sound device).
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

class SoundCues {
public:
    // `driveRoot` is the folder that holds the cue files; the device is used for every cue.
    SoundCues(SoundDevice& device, std::string driveRoot);

    // Plays cue 1 (scroll.wav), 2 (Welcome.wav) or 3 (Key 1.wav) from its beginning, cutting off
    // the cue that is still playing. Any other number replays the file the last cue chose, and
    // before any cue chose one it plays nothing. A cue is best effort: whatever fails is dropped
    // without a word, so the action it confirms goes on as if it had played.
    void SoundMsg(int32_t cue) noexcept;

    // The file the last cue from 1 to 3 chose; empty before the first.
    const std::string& FileName() const noexcept { return fileName_; }

private:
    SoundDevice& device_;
    std::string driveRoot_;
    std::string fileName_;
};

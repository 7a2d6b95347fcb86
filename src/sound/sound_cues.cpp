#include "sound/sound_cues.h"

#include <utility>

namespace {

// The cue files live directly in the drive root, their names kept exactly.
const char* cueFile(int32_t cue)
{
    switch (cue) {
    case 1:
        return "scroll.wav";
    case 2:
        return "Welcome.wav";
    case 3:
        return "Key 1.wav";
    default:
        return nullptr;
    }
}

} // namespace

SoundCues::SoundCues(SoundDevice& device, std::string driveRoot)
    : device_(device), driveRoot_(std::move(driveRoot))
{
}

void SoundCues::SoundMsg(int32_t cue) noexcept
{
    try {
        if (const char* name = cueFile(cue)) {
            std::string path = driveRoot_;
            if (path.empty() || path.back() != '/')
                path += '/';
            path += name;
            fileName_ = std::move(path);
        }
        // With no file chosen yet there is nothing to open, and nothing can be playing either.
        if (fileName_.empty())
            return;
        // Opening closes the cue still playing; when it fails, play is not attempted.
        device_.open(fileName_);
        device_.play();
    } catch (...) {
        // A cue that cannot play stays silent: the driver's action must not depend on speakers.
    }
}

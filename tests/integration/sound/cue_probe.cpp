// cue_probe DRIVE_ROOT CUE...: plays the cues back to back through the real sound device, as the
// dashboard does, then waits (bounded) until the last one has played out. Prints nothing: the
// test checks that a cue that cannot play says nothing either.
// Exit status: 0 when the last cue played to its end, 3 when it was silent (or never asked for),
// 4 when it was still playing after 10 s, 2 on bad usage.
//
// cue_probe DRIVE_ROOT -: reads one cue number a line from stdin and plays it. Prints "returned N"
// as soon as the cue call has returned, then "outcome N WHAT" once the cue has played out or gone
// silent (WHAT: finished, silent, cut, none, or pending when it took longer than 10 s). Ends at the
// end of input. The test drives the audio server between cues (stops it, starts it late, restarts
// it) and reads from the two lines that the dashboard's thread was not held and what was heard.
// A line "burst N COUNT GAP_MS" plays cue N COUNT times, GAP_MS apart, each cutting the one before
// (a driver touching fast), then prints "returned N" and the last one's outcome.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "sound/pulse_sound_device.h"
#include "sound/sound_cues.h"

namespace {

using namespace std::chrono_literals;

const char* name(CueOutcome outcome)
{
    switch (outcome) {
    case CueOutcome::None:
        return "none";
    case CueOutcome::Finished:
        return "finished";
    case CueOutcome::Silent:
        return "silent";
    case CueOutcome::Cut:
        return "cut";
    case CueOutcome::Waiting:
    case CueOutcome::Playing:
        break;
    }
    return "pending";
}

int interactive(SoundCues& cues, PulseSoundDevice& device)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        int32_t cue = 0;
        if (line.rfind("burst ", 0) == 0) {
            std::istringstream words(line.substr(6));
            int count = 0, gapMs = 0;
            words >> cue >> count >> gapMs;
            for (int i = 0; i < count; ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
                cues.SoundMsg(cue);
            }
        } else {
            cue = static_cast<int32_t>(std::atoi(line.c_str()));
            cues.SoundMsg(cue);
        }
        std::printf("returned %d\n", cue);
        std::fflush(stdout);
        std::printf("outcome %d %s\n", cue, name(device.waitForOutcome(10s)));
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    PulseSoundDevice device;
    SoundCues cues(device, argv[1]);
    if (std::string(argv[2]) == "-")
        return interactive(cues, device);
    for (int i = 2; i < argc; ++i)
        cues.SoundMsg(static_cast<int32_t>(std::atoi(argv[i])));
    switch (device.waitForOutcome(10s)) {
    case CueOutcome::Finished:
        return 0;
    case CueOutcome::Waiting:
    case CueOutcome::Playing:
        return 4;
    default:
        return 3;
    }
}

// A sound device that records what it was asked to do and models one player: open closes the
// sound that was playing, play starts the opened file from its beginning.
// Threads: the test's own.
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"

class FakeSoundDevice : public SoundDevice {
public:
    std::vector<std::string> calls;      // "open <path>" and "play", in order
    std::set<std::string> failingPaths;  // open throws for these
    bool failPlay = false;
    std::string opened;                  // the open file, empty when closed
    std::string playing;                 // the file sounding now, empty when silent

    void open(const std::string& path) override
    {
        calls.push_back("open " + path);
        playing.clear();
        opened.clear();
        if (failingPaths.count(path))
            throw std::runtime_error("cannot open " + path);
        opened = path;
    }

    void play() override
    {
        calls.push_back("play");
        if (failPlay)
            throw std::runtime_error("play failed");
        playing = opened;
    }
};

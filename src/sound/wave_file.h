// The sound inside a WAV file: integer PCM of 8, 16, 24 or 32 bits, in the plain header or in the
// extensible one (WAVE_FORMAT_EXTENSIBLE, which editors and sox write for 24-bit sound or more than
// two channels). Anything else is not a cue sound.
//
// Threads: any; pure functions of the bytes given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct WaveSound {
    // Little-endian integer samples; 8-bit ones are unsigned, as WAV stores them.
    enum class Sample { U8, S16LE, S24LE, S32LE };

    Sample sample = Sample::S16LE;
    uint32_t rate = 0;          // frames per second
    uint16_t channels = 0;
    // The extensible header's speaker positions (bit 0 front left, bit 1 front right, …); 0 when
    // the file names none, and then the usual order for the channel count applies.
    uint32_t channelMask = 0;
    // Whole frames only: a file cut off inside a frame loses that last part frame.
    std::string samples;

    uint32_t bytesPerSample() const;
    uint32_t frameBytes() const { return bytesPerSample() * channels; }
    // Length in microseconds.
    int64_t durationUs() const;
};

// The sound in `bytes`, or nothing when they are not a WAV file with integer PCM this program plays.
// A data chunk that claims more than the file holds (a recording cut off, or one written as a
// stream with the size never filled in) gives what is there.
std::optional<WaveSound> parseWave(std::string_view bytes);

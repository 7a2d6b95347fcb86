/*
 * Builds WAVE files in memory, some sound and some deliberately broken, and checks whether
 * parseWave accepts them and which format, samples and duration it reports. Fmt holds the header
 * fields, fmtBody turns them into bytes, chunk adds an id and a size, and riff wraps the chunks
 * into a file. Well-formed files come from wave, which joins one format and one data chunk; cases
 * with a wrong order, a false size or a cut body put the chunks together themselves.
 */
#include "sound/wave_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

// Low byte first, as WAVE files store numbers: 0x1234 becomes 34 12. The shifts make this
// independent of the host's byte order.
void put16(std::string& b, uint16_t v)
{
    b += char(v & 0xFF);
    b += char(v >> 8);
}

void put32(std::string& b, uint32_t v)
{
    put16(b, uint16_t(v & 0xFFFF));
    put16(b, uint16_t(v >> 16));
}

// A claimed size goes into the header in place of the real one, while the body stays as given. The
// pad byte is added only when no size is claimed, so a cut body really ends where it was cut. The
// stored size leaves the pad out: "abc" is stored as size 3 and takes up 12 bytes with its header
// and pad.
std::string chunk(const std::string& id, const std::string& body, std::optional<uint32_t> claimed = std::nullopt)
{
    std::string b = id;
    put32(b, claimed.value_or(uint32_t(body.size())));
    b += body;
    if (body.size() % 2 && !claimed)
        b += '\0';
    return b;
}

// The defaults describe 16-bit mono PCM at 44100 Hz, so a case names only what differs. Designated
// initializers must follow the declaration order, so moving a field here breaks the cases that use
// it.
struct Fmt {
    uint16_t tag = 1;
    uint16_t channels = 1;
    uint32_t rate = 44100;
    uint16_t bits = 16;
    int blockAlign = -1;  // -1: channels × bytes per sample
    // Extensible header (tag 0xFFFE) only:
    uint16_t validBits = 0;  // 0: same as bits
    uint32_t mask = 0;
    uint16_t subformat = 1;  // 1: PCM, 3: IEEE float
    uint16_t cbSize = 22;
};

std::string fmtBody(const Fmt& f)
{
    std::string b;
    put16(b, f.tag);
    put16(b, f.channels);
    put32(b, f.rate);
    // The division drops a remainder: 24-bit stereo gives 6, but 12 bits would count as one byte
    // and 4 bits as none. Cases with such sizes therefore set blockAlign themselves.
    const uint16_t align = f.blockAlign >= 0 ? uint16_t(f.blockAlign) : uint16_t(f.channels * (f.bits / 8));
    put32(b, f.rate * align);
    put16(b, align);
    put16(b, f.bits);
    // The extension adds 24 bytes to the 16 of a plain body. The explicit length of 14 is needed
    // because the literal starts with a zero byte, where a plain conversion to string would stop.
    if (f.tag == 0xFFFE) {
        put16(b, f.cbSize);
        put16(b, f.validBits ? f.validBits : f.bits);
        put32(b, f.mask);
        put16(b, f.subformat);
        b += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    return b;
}

std::string riff(const std::string& chunks)
{
    std::string b = "RIFF";
    // The size covers the WAVE tag and the chunks but not the eight bytes before the tag. It is
    // taken from the real length, so a false chunk size never reaches this outer field.
    put32(b, uint32_t(4 + chunks.size()));
    return b + "WAVE" + chunks;
}

std::string wave(const Fmt& f, const std::string& samples)
{
    return riff(chunk("fmt ", fmtBody(f)) + chunk("data", samples));
}

// Eight two-byte frames; the explicit length keeps the zero bytes inside the literal.
const std::string eightFrames16Mono = std::string("\x01\x00\x02\x00\x03\x00\x04\x00\xFF\x7F\x00\x80\x10\x00\x20\x00", 16);

TEST(WaveFile, IntegerPcmOfEverySampleSizeInEitherHeader)
{
    struct Case {
        const char* name;
        Fmt fmt;
        WaveSound::Sample sample;
    };
    const Case cases[] = {
        {"plain 8-bit mono", {.bits = 8}, WaveSound::Sample::U8},
        {"plain 16-bit mono", {.bits = 16}, WaveSound::Sample::S16LE},
        {"plain 16-bit stereo", {.channels = 2, .bits = 16}, WaveSound::Sample::S16LE},
        {"plain 24-bit stereo", {.channels = 2, .bits = 24}, WaveSound::Sample::S24LE},
        {"plain 32-bit mono", {.bits = 32}, WaveSound::Sample::S32LE},
        // What sox and many editors write: the extensible header even for 16-bit mono.
        {"extensible 16-bit mono", {.tag = 0xFFFE, .bits = 16, .mask = 0x4}, WaveSound::Sample::S16LE},
        {"extensible 8-bit stereo", {.tag = 0xFFFE, .channels = 2, .bits = 8, .mask = 0x3}, WaveSound::Sample::U8},
        {"extensible 24-bit 5.1", {.tag = 0xFFFE, .channels = 6, .bits = 24, .mask = 0x3F}, WaveSound::Sample::S24LE},
        // 20 valid bits in a 24-bit container play as 24-bit: the low bits are zero.
        {"extensible 20 of 24 bits", {.tag = 0xFFFE, .bits = 24, .validBits = 20}, WaveSound::Sample::S24LE},
        {"extensible 32-bit, 8 channels, no mask", {.tag = 0xFFFE, .channels = 8, .bits = 32}, WaveSound::Sample::S32LE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t frame = c.fmt.channels * (c.fmt.bits / 8);
        // Five frames make the 8-bit mono data an odd 5 bytes, so a pad byte follows it and the
        // comparison below shows that it is not taken for a sample.
        std::string samples(frame * 5, '\x5A');
        const std::optional<WaveSound> sound = parseWave(wave(c.fmt, samples));
        // Ends the whole test at the first refused case, since the checks below dereference the
        // result.
        ASSERT_TRUE(sound.has_value());
        EXPECT_EQ(sound->sample, c.sample);
        EXPECT_EQ(sound->rate, c.fmt.rate);
        EXPECT_EQ(sound->channels, c.fmt.channels);
        // A plain header has no field for a mask, so 0 is expected there.
        EXPECT_EQ(sound->channelMask, c.fmt.tag == 0xFFFE ? c.fmt.mask : 0u);
        EXPECT_EQ(sound->frameBytes(), frame);
        EXPECT_EQ(sound->samples, samples);
    }
}

TEST(WaveFile, WhatIsNotIntegerPcmOrNotAWaveFileIsRefused)
{
    // A well-formed data chunk, so in the cases that use it the refusal has to come from what
    // surrounds it.
    const std::string good = chunk("data", eightFrames16Mono);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Header cuts are measured against full bodies of 16 bytes (plain) and 40 (extensible). With
    // cbSize 0 the body still has all 40 bytes; only the field says otherwise. The "AVI " literal
    // is split off because its A would otherwise be read as part of the hex escape before it.
    const Case cases[] = {
        {"empty", ""},
        {"text", "this is no sound at all"},
        {"RIFF but not WAVE", std::string("RIFF\x24\x00\x00\x00" "AVI ", 12) + chunk("fmt ", fmtBody({})) + good},
        {"WAVE with nothing in it", riff("")},
        {"no format before the samples", riff(good + chunk("fmt ", fmtBody({})))},
        {"no samples", riff(chunk("fmt ", fmtBody({})))},
        {"two format chunks", riff(chunk("fmt ", fmtBody({})) + chunk("fmt ", fmtBody({})) + good)},
        {"format chunk cut short", riff(chunk("fmt ", fmtBody({}).substr(0, 14)) + good)},
        {"format chunk longer than the file", riff(chunk("fmt ", fmtBody({}), 400))},
        {"IEEE float", riff(chunk("fmt ", fmtBody({.tag = 3, .bits = 32})) + good)},
        {"ADPCM", riff(chunk("fmt ", fmtBody({.tag = 2, .bits = 4, .blockAlign = 256})) + good)},
        {"extensible float", riff(chunk("fmt ", fmtBody({.tag = 0xFFFE, .bits = 32, .subformat = 3})) + good)},
        {"extensible, extension too short", riff(chunk("fmt ", fmtBody({.tag = 0xFFFE, .cbSize = 0})) + good)},
        {"extensible, header cut short", riff(chunk("fmt ", fmtBody({.tag = 0xFFFE}).substr(0, 30)) + good)},
        {"extensible, more valid bits than stored", riff(chunk("fmt ", fmtBody({.tag = 0xFFFE, .validBits = 24})) + good)},
        {"12-bit samples", riff(chunk("fmt ", fmtBody({.bits = 12, .blockAlign = 2})) + good)},
        {"64-bit samples", riff(chunk("fmt ", fmtBody({.bits = 64})) + good)},
        {"no channels", riff(chunk("fmt ", fmtBody({.channels = 0})) + good)},
        {"rate 0", riff(chunk("fmt ", fmtBody({.rate = 0})) + good)},
        {"block size that is not one frame", riff(chunk("fmt ", fmtBody({.blockAlign = 4})) + good)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parseWave(c.bytes).has_value());
    }
}

TEST(WaveFile, ChunksAroundTheSamplesAndCutOffFilesStillPlay)
{
    const std::string format = chunk("fmt ", fmtBody({}));
    struct Case {
        const char* name;
        std::string bytes;
        std::string samples;
    };
    // In the cut case 7 of the claimed 16 bytes are there: three whole frames, 6 bytes, and one
    // byte that is dropped. An empty data chunk is accepted with no samples, while a file without
    // a data chunk is refused in the test above.
    const Case cases[] = {
        // An odd-sized chunk is followed by a pad byte that is not part of the next chunk.
        {"odd-sized chunk before the samples", riff(chunk("LIST", "abc") + format + chunk("fact", "x") + chunk("data", eightFrames16Mono)),
         eightFrames16Mono},
        {"chunk after the samples", riff(format + chunk("data", eightFrames16Mono) + chunk("LIST", "info")), eightFrames16Mono},
        // A recording stopped early: the size says more than the file holds.
        {"size beyond the end", riff(format + chunk("data", eightFrames16Mono, 1000)), eightFrames16Mono},
        // Written as a stream, the size never filled in.
        {"size never filled in", riff(format + chunk("data", eightFrames16Mono, 0xFFFFFFFF)), eightFrames16Mono},
        // A file cut inside a frame keeps the whole frames before the cut.
        {"cut inside a frame", riff(format + chunk("data", eightFrames16Mono.substr(0, 7), 16)), eightFrames16Mono.substr(0, 6)},
        {"no samples at all", riff(format + chunk("data", "")), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<WaveSound> sound = parseWave(c.bytes);
        ASSERT_TRUE(sound.has_value());
        EXPECT_EQ(sound->samples, c.samples);
    }
}

TEST(WaveFile, DurationFollowsTheWholeFrames)
{
    struct Case {
        Fmt fmt;
        size_t frames;
        int64_t us;
    };
    // Microseconds are frames × 1,000,000 / rate, whatever the frame size: 12 frames at 48000 Hz
    // last 250, although each takes 18 bytes. Zero frames give a duration of 0, not a refusal.
    for (const Case& c : {Case{{.rate = 8000, .bits = 8}, 8000, 1'000'000}, Case{{.channels = 2, .rate = 44100, .bits = 16}, 4410, 100'000},
                          Case{{.tag = 0xFFFE, .channels = 6, .rate = 48000, .bits = 24, .mask = 0x3F}, 12, 250},
                          Case{{.rate = 44100}, 0, 0}}) {
        const std::optional<WaveSound> sound =
            parseWave(wave(c.fmt, std::string(c.frames * c.fmt.channels * (c.fmt.bits / 8), '\0')));
        ASSERT_TRUE(sound.has_value());
        EXPECT_EQ(sound->durationUs(), c.us) << c.frames << " frames at " << c.fmt.rate;
    }
}

} // namespace

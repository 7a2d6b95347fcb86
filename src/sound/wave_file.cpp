#include "sound/wave_file.h"

#include <algorithm>

namespace {

constexpr uint16_t formatPcm = 0x0001;
constexpr uint16_t formatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM: the format tag 1 followed by the fixed tail of the GUID.
constexpr unsigned char pcmSubformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t u16(std::string_view b, size_t at)
{
    return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

uint32_t u32(std::string_view b, size_t at)
{
    return uint32_t(u16(b, at)) | uint32_t(u16(b, at + 2)) << 16;
}

struct Format {
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t blockAlign = 0;
    uint16_t bits = 0;
    uint32_t channelMask = 0;
};

// The fmt chunk's body, when it describes integer PCM of a sample size this program plays.
std::optional<Format> readFormat(std::string_view body)
{
    if (body.size() < 16)
        return std::nullopt;
    Format f;
    const uint16_t tag = u16(body, 0);
    f.channels = u16(body, 2);
    f.rate = u32(body, 4);
    f.blockAlign = u16(body, 12);
    f.bits = u16(body, 14);
    if (tag == formatExtensible) {
        // cbSize, valid bits, channel mask, subformat GUID.
        if (body.size() < 40 || u16(body, 16) < 22)
            return std::nullopt;
        const uint16_t validBits = u16(body, 18);
        f.channelMask = u32(body, 20);
        if (u16(body, 24) != formatPcm || body.substr(26, 14) != std::string_view(reinterpret_cast<const char*>(pcmSubformatTail), 14))
            return std::nullopt;
        // Fewer valid bits than the container holds (20 bits in 24, say) still play as the
        // container's size: the unused low bits are zero.
        if (validBits > f.bits)
            return std::nullopt;
    } else if (tag != formatPcm) {
        return std::nullopt;
    }
    if (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32)
        return std::nullopt;
    if (f.channels == 0 || f.rate == 0 || f.blockAlign != f.channels * (f.bits / 8))
        return std::nullopt;
    return f;
}

}  // namespace

uint32_t WaveSound::bytesPerSample() const
{
    switch (sample) {
    case Sample::U8:
        return 1;
    case Sample::S16LE:
        return 2;
    case Sample::S24LE:
        return 3;
    case Sample::S32LE:
        return 4;
    }
    return 0;
}

int64_t WaveSound::durationUs() const
{
    const uint32_t frame = frameBytes();
    if (frame == 0 || rate == 0)
        return 0;
    return int64_t(samples.size() / frame) * 1'000'000 / rate;
}

std::optional<WaveSound> parseWave(std::string_view bytes)
{
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
        return std::nullopt;
    std::optional<Format> format;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string_view id = bytes.substr(at, 4);
        const size_t size = u32(bytes, at + 4);
        const size_t body = at + 8;
        const size_t available = bytes.size() - body;
        if (id == "fmt ") {
            if (format || size > available)
                return std::nullopt;
            format = readFormat(bytes.substr(body, size));
            if (!format)
                return std::nullopt;
        } else if (id == "data") {
            // The format must come first: without it the samples mean nothing.
            if (!format)
                return std::nullopt;
            WaveSound sound;
            sound.sample = format->bits == 8    ? WaveSound::Sample::U8
                           : format->bits == 16 ? WaveSound::Sample::S16LE
                           : format->bits == 24 ? WaveSound::Sample::S24LE
                                                : WaveSound::Sample::S32LE;
            sound.rate = format->rate;
            sound.channels = format->channels;
            sound.channelMask = format->channelMask;
            const size_t length = std::min(size, available);
            sound.samples.assign(bytes.substr(body, length - length % format->blockAlign));
            return sound;
        }
        // Chunks are padded to an even length.
        if (size > available)
            return std::nullopt;
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

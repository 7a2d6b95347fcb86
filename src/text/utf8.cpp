#include "text/utf8.h"

std::size_t utf8Sequence(const std::string& s, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range, tighter for some leads
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else
        return 0;
    if (i + length > s.size() || byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    }
    if (isC1Control(s, i))
        return 0;
    return length;
}

bool isC1Control(const std::string& s, std::size_t i)
{
    if (i + 1 >= s.size() || static_cast<unsigned char>(s[i]) != 0xC2)
        return false;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    return second >= 0x80 && second <= 0x9F;
}

std::string utf8Prefix(const std::string& text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    // The cut falls before the byte at maxBytes: back to the start of the character that byte
    // continues, when it continues one.
    std::size_t cut = maxBytes;
    const auto continuation = [&](std::size_t k) { return (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80; };
    for (int back = 0; back < 3 && cut > 0 && continuation(cut); ++back)
        --cut;
    // Only a lead byte that the cut separated from its continuation goes with it; continuation
    // bytes that follow no lead byte are no character to keep whole.
    if (cut < maxBytes && static_cast<unsigned char>(text[cut]) < 0xC0)
        cut = maxBytes;
    return text.substr(0, cut);
}

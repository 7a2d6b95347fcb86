// libFuzzer target for the settings file's pure parts: the INI document (parse, serialise, read,
// write) and the text-to-number conversions.
//
// Properties checked on every input, beyond "no crash, no hang, no sanitizer report":
//  - serialise(parse(bytes)) == bytes;
//  - after a write the key reads back the written value, also after a serialise/parse round trip,
//    and a second, different key keeps its value;
//  - a write changes at most one existing line and adds at most two;
//  - a leading UTF-8 byte-order mark changes no reading;
//  - a conversion either throws EConvertError with its exact message or returns a finite value
//    (an integer that re-formats to the same digits).
#include "platform/exceptions.h"
#include "settings/ini_document.h"
#include "text/number_text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void failed(const char* what)
{
    __builtin_printf("property violated: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what)
{
    if (!ok)
        failed(what);
}

template <typename F>
void convertsOrSaysWhy(std::string_view text, const char* suffix, F convert)
{
    try {
        convert();
    } catch (const EConvertError& e) {
        std::string expected(1, '\'');
        expected.append(text).append("' ").append(suffix);
        // what() is a C string: a NUL byte read from the file ends the message there.
        check(e.what() == expected.substr(0, expected.find('\0')), "conversion message");
    }
}

// Splits the fuzzer's bytes into a few texts at 0x01 bytes: a section, a key, a value, a second
// key, then the document itself.
// Lines with their endings, split independently of the document's own parser.
std::vector<std::string_view> rawLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

std::string_view take(std::string_view& rest)
{
    const std::size_t cut = rest.find('\x01');
    std::string_view piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The whole input as a document.
    check(IniDocument::parse(input).serialise() == input, "round trip of the whole input");

    // The whole input as a value text, with both separators.
    for (std::string_view sep : {std::string_view("."), std::string_view(",")}) {
        convertsOrSaysWhy(input, "is not a valid floating point value", [&] {
            check(std::isfinite(textToDouble(input, sep)), "finite double");
        });
        convertsOrSaysWhy(input, "is not a valid floating point value", [&] {
            check(std::isfinite(textToFloat(input, sep)), "finite float");
        });
    }
    convertsOrSaysWhy(input, "is not a valid integer value", [&] {
        const int32_t v = textToInt32(input);
        check(textToInt32(std::to_string(v)) == v, "integer round trip");
    });

    // Structured: section, key, value, other key, document.
    std::string_view rest = input;
    const std::string_view section = take(rest);
    const std::string_view key = take(rest);
    const std::string_view value = take(rest);
    const std::string_view otherKey = take(rest);
    const std::string_view bytes = rest;

    IniDocument doc = IniDocument::parse(bytes);
    check(doc.serialise() == bytes, "round trip");
    const std::string otherBefore = doc.get(section, otherKey, "\x02");
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (bytes.substr(0, kByteOrderMark.size()) != kByteOrderMark) {
        const std::string marked = std::string(kByteOrderMark) + std::string(bytes);
        const IniDocument withMark = IniDocument::parse(marked);
        check(withMark.serialise() == marked, "round trip with a byte-order mark");
        check(withMark.get(section, otherKey, "\x02") == otherBefore, "byte-order mark changes no reading");
    }
    if (!doc.isValidSet(section, key, value))
        return 0;
    doc.set(section, key, value);
    const std::string after = doc.serialise();
    check(doc.get(section, key, "\x02") == value, "read after write");
    const IniDocument reparsed = IniDocument::parse(after);
    check(reparsed.serialise() == after, "round trip after write");
    check(reparsed.get(section, key, "\x02") == value, "read after write and reparse");

    // Two keys are the same key when they match without regard to ASCII case.
    bool sameKey = key.size() == otherKey.size();
    for (std::size_t i = 0; sameKey && i < key.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        sameKey = lower(key[i]) == lower(otherKey[i]);
    }
    if (!sameKey)
        check(reparsed.get(section, otherKey, "\x02") == otherBefore, "other key untouched");

    // A write touches at most one existing line: between the lines both texts share at the start
    // and at the end, the original has at most one line (the replaced value, or the line that
    // gained a line ending) and the result at most three (that line, a new header, a new key).
    const std::vector<std::string_view> was = rawLines(bytes), now = rawLines(after);
    std::size_t head = 0;
    while (head < was.size() && head < now.size() && was[head] == now[head])
        ++head;
    std::size_t tail = 0;
    while (tail < was.size() - head && tail < now.size() - head
           && was[was.size() - 1 - tail] == now[now.size() - 1 - tail])
        ++tail;
    check(was.size() - head - tail <= 1, "at most one existing line changed");
    check(now.size() - head - tail <= 3, "at most two lines added");
    return 0;
}

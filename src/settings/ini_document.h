// The settings file as a list of its lines, byte for byte.
//
// Threads: pure data; an IniDocument belongs to whichever thread made it (the UI thread in the
// program). No platform calls.
//
// The file was prepared on the original system in Windows-1251 and may carry comments, keys we do
// not know and its own line endings. The document never re-encodes or normalises anything: every
// line keeps its bytes and its own ending, and a write touches only the characters of the value it
// replaces. Names match without regard to ASCII letter case (bytes above 0x7F compare exactly; the
// system's own sections and keys are plain ASCII). A UTF-8 byte-order mark at the start is kept
// but not read as part of the first line's name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class IniDocument {
public:
    IniDocument() = default;

    // Never fails: any byte sequence is a document, and serialise(parse(b)) == b.
    static IniDocument parse(std::string_view bytes);
    std::string serialise() const;

    // The value of `key` in `section` with the blanks around it removed, or `defaultValue` when
    // the section or the key is missing.
    std::string get(std::string_view section, std::string_view key,
                    std::string_view defaultValue) const;

    // Replaces the value of the key in place, or adds "key=value" after the last non-blank line
    // of the section, or adds the section with the key at the end of the document. An added line
    // takes the line ending of the line above it.
    // Throws std::invalid_argument for texts the line format cannot carry: a line break in any of
    // them, an empty or blank-edged name, '=' in the key, ']' in the section, a key starting with
    // ';' or '[', or a value with blanks at its ends (they would not read back).
    void set(std::string_view section, std::string_view key, std::string_view value);

    bool isValidSet(std::string_view section, std::string_view key, std::string_view value) const;

    bool empty() const { return lines_.empty(); }

    // The lines (counted from 1) that open a section header but never close it ("[const"). Such a
    // line is no header: what follows it is read as part of the section above, so the keys a
    // person put under it go unseen unless someone says where.
    std::vector<std::size_t> unclosedHeaderLines() const;

private:
    enum class Kind { Other, Section, Key };

    struct Line {
        std::string text;     // without its ending
        std::string ending;   // "\r\n", "\n", "\r" or "" for a last line with none
        Kind kind = Kind::Other;
        // For Section: the name. For Key: the key. Both as byte ranges into `text`.
        std::size_t nameBegin = 0, nameEnd = 0;
        // For Key: the value with blanks around it removed.
        std::size_t valueBegin = 0, valueEnd = 0;
    };

    // `skip` leading bytes (a byte-order mark) belong to the text but not to the name.
    static Line classify(std::string text, std::string ending, std::size_t skip = 0);
    // Index of the line holding the key, or npos.
    std::size_t findKey(std::string_view section, std::string_view key) const;
    // Index of the first header of the section, or npos.
    std::size_t findSection(std::string_view section) const;
    // The line ending a line added after line `at` takes.
    std::string endingNear(std::size_t at) const;

    std::vector<Line> lines_;
};

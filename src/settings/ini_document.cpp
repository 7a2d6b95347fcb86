#include "settings/ini_document.h"

#include <algorithm>
#include <stdexcept>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

// Narrows [begin, end) of `text` to its part without blanks at either end.
void trimRange(std::string_view text, std::size_t& begin, std::size_t& end)
{
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
}

bool hasLineBreak(std::string_view s)
{
    return s.find_first_of("\r\n") != std::string_view::npos;
}

bool blankEdged(std::string_view s)
{
    return !s.empty() && (isBlank(s.front()) || isBlank(s.back()));
}

bool isBlankLine(std::string_view s)
{
    for (char c : s) {
        if (!isBlank(c))
            return false;
    }
    return true;
}

}  // namespace

IniDocument::Line IniDocument::classify(std::string text, std::string ending, std::size_t skip)
{
    Line line;
    line.text = std::move(text);
    line.ending = std::move(ending);
    const std::string_view t = line.text;

    std::size_t first = skip;
    while (first < t.size() && isBlank(t[first]))
        ++first;
    if (first == t.size() || t[first] == ';')
        return line;  // blank line or comment

    if (t[first] == '[') {
        // A header without its closing bracket is not a header; the lines under it stay in the
        // section above, which is what the original profile routines did with such a line.
        const std::size_t close = t.find(']', first + 1);
        if (close == std::string_view::npos)
            return line;
        line.kind = Kind::Section;
        line.nameBegin = first + 1;
        line.nameEnd = close;
        trimRange(t, line.nameBegin, line.nameEnd);
        return line;
    }

    const std::size_t eq = t.find('=', first);
    if (eq == std::string_view::npos)
        return line;
    line.kind = Kind::Key;
    line.nameBegin = first;
    line.nameEnd = eq;
    trimRange(t, line.nameBegin, line.nameEnd);
    line.valueBegin = eq + 1;
    line.valueEnd = t.size();
    trimRange(t, line.valueBegin, line.valueEnd);
    return line;
}

IniDocument IniDocument::parse(std::string_view bytes)
{
    // Editors that save UTF-8 often put a byte-order mark first. It is not part of the first line's
    // name, or a "[data]" there would not be found and a save would add a second one; the bytes
    // stay in the line's text, so they are written back as they were.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::size_t skip = bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;

    IniDocument doc;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t brk = bytes.find_first_of("\r\n", pos);
        if (brk == std::string_view::npos) {
            doc.lines_.push_back(classify(std::string(bytes.substr(pos)), {}, skip));
            break;
        }
        const std::size_t endLen = (bytes[brk] == '\r' && brk + 1 < bytes.size() && bytes[brk + 1] == '\n') ? 2 : 1;
        doc.lines_.push_back(classify(std::string(bytes.substr(pos, brk - pos)),
                                      std::string(bytes.substr(brk, endLen)), skip));
        pos = brk + endLen;
        skip = 0;
    }
    return doc;
}

std::vector<std::size_t> IniDocument::unclosedHeaderLines() const
{
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& l = lines_[i];
        if (l.kind != Kind::Other)
            continue;
        std::string_view t = l.text;
        if (i == 0 && t.substr(0, 3) == "\xEF\xBB\xBF")
            t.remove_prefix(3);
        std::size_t first = 0;
        while (first < t.size() && isBlank(t[first]))
            ++first;
        if (first < t.size() && t[first] == '[')
            found.push_back(i + 1);
    }
    return found;
}

std::string IniDocument::serialise() const
{
    std::size_t total = 0;
    for (const Line& l : lines_)
        total += l.text.size() + l.ending.size();
    std::string out;
    out.reserve(total);
    for (const Line& l : lines_) {
        out += l.text;
        out += l.ending;
    }
    return out;
}

std::size_t IniDocument::findSection(std::string_view section) const
{
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& l = lines_[i];
        if (l.kind == Kind::Section
            && sameName(std::string_view(l.text).substr(l.nameBegin, l.nameEnd - l.nameBegin), section))
            return i;
    }
    return std::string::npos;
}

std::size_t IniDocument::findKey(std::string_view section, std::string_view key) const
{
    if (key.empty())
        return std::string::npos;
    // A section may appear more than once; its keys are looked for in every copy, first match wins.
    bool inSection = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& l = lines_[i];
        const std::string_view name = std::string_view(l.text).substr(l.nameBegin, l.nameEnd - l.nameBegin);
        if (l.kind == Kind::Section)
            inSection = sameName(name, section);
        else if (inSection && l.kind == Kind::Key && sameName(name, key))
            return i;
    }
    return std::string::npos;
}

std::string IniDocument::get(std::string_view section, std::string_view key,
                             std::string_view defaultValue) const
{
    const std::size_t i = findKey(section, key);
    if (i == std::string::npos)
        return std::string(defaultValue);
    const Line& l = lines_[i];
    return l.text.substr(l.valueBegin, l.valueEnd - l.valueBegin);
}

bool IniDocument::isValidSet(std::string_view section, std::string_view key, std::string_view value) const
{
    if (section.empty() || hasLineBreak(section) || blankEdged(section)
        || section.find(']') != std::string_view::npos)
        return false;
    if (key.empty() || hasLineBreak(key) || blankEdged(key) || key.find('=') != std::string_view::npos
        || key.front() == ';' || key.front() == '[')
        return false;
    return !hasLineBreak(value) && !blankEdged(value);
}

std::string IniDocument::endingNear(std::size_t at) const
{
    // A new line follows the lines around it: a file whose later part was edited with other line
    // endings than its start keeps each part consistent. The nearest ending above wins, then the
    // nearest below; a file with no line break yet gets the one the original system wrote.
    for (std::size_t i = std::min(at + 1, lines_.size()); i-- > 0;) {
        if (!lines_[i].ending.empty())
            return lines_[i].ending;
    }
    for (std::size_t i = at + 1; i < lines_.size(); ++i) {
        if (!lines_[i].ending.empty())
            return lines_[i].ending;
    }
    return "\r\n";
}

void IniDocument::set(std::string_view section, std::string_view key, std::string_view value)
{
    if (!isValidSet(section, key, value))
        throw std::invalid_argument("settings text cannot be written as an INI line");

    const std::size_t at = findKey(section, key);
    if (at != std::string::npos) {
        Line& l = lines_[at];
        l.text.replace(l.valueBegin, l.valueEnd - l.valueBegin, value);
        l.valueEnd = l.valueBegin + value.size();
        return;
    }

    const std::string keyLine = std::string(key) + "=" + std::string(value);
    const std::size_t header = findSection(section);
    if (header == std::string::npos) {
        const std::string eol = endingNear(lines_.empty() ? 0 : lines_.size() - 1);
        if (!lines_.empty() && lines_.back().ending.empty())
            lines_.back().ending = eol;
        std::string header;
        header.reserve(section.size() + 2);
        header.append(1, '[').append(section).append(1, ']');
        lines_.push_back(classify(std::move(header), eol));
        lines_.push_back(classify(keyLine, eol));
        return;
    }

    // After the section's last non-blank line, so the blank lines that part it from the next
    // section stay where they are.
    std::size_t last = header;
    for (std::size_t i = header + 1; i < lines_.size() && lines_[i].kind != Kind::Section; ++i) {
        if (!isBlankLine(lines_[i].text))
            last = i;
    }
    const std::string eol = endingNear(last);
    if (lines_[last].ending.empty())
        lines_[last].ending = eol;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(last) + 1, classify(keyLine, eol));
}

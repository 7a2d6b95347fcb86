/*
 * Checks that an IniDocument can be read, changed and written back without disturbing bytes that
 * were not meant to change. Most tests parse a text, call set, and compare the whole of
 * serialise() with the expected bytes, so a stray change anywhere shows up. The golden files
 * supply CRLF, LF, Cyrillic and odd bytes; the short inline texts cover where new lines go and
 * which line ending they get.
 */
#include "settings/ini_document.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

std::string golden(const std::string& name)
{
    // Binary mode keeps CR and LF as they are in the file; a translated line ending would defeat
    // the byte comparisons.
    std::ifstream in(std::string(VARNOK_SETTINGS_GOLDEN_DIR) + "/" + name, std::ios::binary);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. A file that fails to open therefore comes back as an empty string.
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Windows-1251 bytes of a few Cyrillic words used below, spelled out so the test does not depend
// on the source file's encoding.
const std::string kVoditel = "\xE2\xEE\xE4\xE8\xF2\xE5\xEB\xFC";  // "водитель"
const std::string kIvan = "\xC8\xE2\xE0\xED";                     // "Иван"

TEST(IniDocumentGolden, UntouchedRoundTripIsByteIdentical)
{
    for (const char* name : {"full_crlf_1251.ini", "no_data_lf.ini", "odd_bytes.ini",
                             "full_crlf_1251.saved.ini", "no_data_lf.saved.ini"}) {
        const std::string bytes = golden(name);
        // An empty text would pass the round trip without testing anything, so a golden file that
        // could not be read has to stop the test here.
        ASSERT_FALSE(bytes.empty()) << name;
        EXPECT_EQ(IniDocument::parse(bytes).serialise(), bytes) << name;
    }
    EXPECT_EQ(IniDocument::parse("").serialise(), "");
}

TEST(IniDocumentGolden, SettingAValueChangesOnlyItsCharacters)
{
    const std::string bytes = golden("full_crlf_1251.ini");
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        // Whole lines with their endings, so that the blanks around the value and the CRLF are
        // compared as well.
        std::string oldLine, newLine;
    } cases[] = {
        // Blanks around the value stay; the key keeps its own letter case.
        {"data", "dist", "12.3400001525879", "DIST=  1000.5\r\n", "DIST=  12.3400001525879\r\n"},
        {"const", "k_dist", "1", "K_DIST = 0.39174208   \r\n", "K_DIST = 1   \r\n"},
        {"DATA", "Gamma", "0", "Gamma=1\r\n", "Gamma=0\r\n"},
        // Shorter and longer texts, and an empty one.
        {"data", "impuls_speed", "", "impuls_speed=2552\r\n", "impuls_speed=\r\n"},
        {"Extra", "NOTE", "x", "note=\xE7\xED\xE0\xF7\xE5\xED\xE8\xE5\r\n", "note=x\r\n"},
    };
    for (const Case& c : cases) {
        // Parsed afresh for each row, so one row's change does not show up in the next one's
        // expected text.
        IniDocument doc = IniDocument::parse(bytes);
        doc.set(c.section, c.key, c.value);
        std::string expected = bytes;
        const auto at = expected.find(c.oldLine);
        // Without this stop, a line not found in the file would make replace throw
        // std::out_of_range.
        ASSERT_NE(at, std::string::npos) << c.oldLine;
        expected.replace(at, c.oldLine.size(), c.newLine);
        EXPECT_EQ(doc.serialise(), expected) << c.key;
        // Read back with the letter case of the call, which differs from the file's in rows such
        // as "NOTE" for note.
        EXPECT_EQ(doc.get(c.section, c.key, "default"), c.value);
    }
}

TEST(IniDocumentGolden, CyrillicKeysAndValuesReadAndSurviveWrites)
{
    IniDocument doc = IniDocument::parse(golden("full_crlf_1251.ini"));
    EXPECT_EQ(doc.get("data", kVoditel, ""), kIvan + " \xCF\xE5\xF2\xF0\xEE\xE2\xE8\xF7");
    // Two writes in a row, then a second parse of the result: the Cyrillic key must still be
    // found, and the Cyrillic comment line must still be in the text.
    doc.set("data", kVoditel, kIvan);
    doc.set("data", "rashod", "1");
    const IniDocument again = IniDocument::parse(doc.serialise());
    EXPECT_EQ(again.get("data", kVoditel, ""), kIvan);
    EXPECT_NE(doc.serialise().find("; \xCD\xE0\xF1\xF2\xF0\xEE\xE9\xEA\xE8"), std::string::npos);
}

TEST(IniDocument, ReadsWithDefaultsCaseAndBlanks)
{
    // One file serves the whole table. "def" marks a key that was not found, which sets it apart
    // from a key with an empty value.
    const IniDocument doc = IniDocument::parse(golden("odd_bytes.ini"));
    struct Case {
        const char* section;
        const char* key;
        std::string expected;
    } cases[] = {
        {"const", "port", "COM1"},
        {"CONST", "PORT", "COM1"},
        {"data", "dist", "7"},          // "  [ Data ]  ; c" opens section Data; tabs around count as blanks
        {"const", "k_dist", "1"},       // "[broken" is no header: its lines stay in const
        {"broken", "k_dist", "def"},
        {"", "orphan", "def"},          // keys before the first section belong to none
        {"const", "orphan", "def"},
        {"data", "missing", "def"},
        {"nosection", "port", "def"},
        {"const", "", "def"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(doc.get(c.section, c.key, "def"), c.expected) << c.section << "/" << c.key;
    // The key begins with a NUL byte, so it needs a string_view with its length; as a C string it
    // would be empty.
    EXPECT_EQ(doc.get("const", std::string_view("\0\xFF\xFE", 3), "def"), "\x80");

    const IniDocument comments = IniDocument::parse("[a]\n;k=1\n  ; k=2\nk\n");
    EXPECT_EQ(comments.get("a", "k", "def"), "def") << "comments and '=' -less lines are not keys";
    EXPECT_EQ(comments.get("a", ";k", "def"), "def");

    // Sections whose names differ only in case are read as one: x is in both and the first gives
    // 1, while y is only in the later [A] and is still found.
    const IniDocument duplicate = IniDocument::parse("[a]\nx=1\n[b]\n[A]\nx=2\ny=3\n");
    EXPECT_EQ(duplicate.get("a", "x", ""), "1") << "first key wins";
    EXPECT_EQ(duplicate.get("a", "y", ""), "3") << "a repeated section still holds its keys";
}

// A new key goes below the last line of its section that is not blank, comments included, so the
// blank lines before the next header stay there. Its ending is that of the line above; if that
// line has none, it first gets the ending of the line before it, and CRLF is used where the text
// has no ending at all. So "[a]" becomes "[a]\r\nk=V\r\n", while "[a]\nx=1" goes on with LF.
TEST(IniDocument, AddsKeysAtSectionEndAndSectionsAtFileEnd)
{
    struct Case {
        const char* name;
        std::string before;
        const char* section;
        const char* key;
        std::string after;
    } cases[] = {
        {"empty document", "", "data", "dist", "[data]\r\ndist=V\r\n"},
        {"after the last key, before blank lines", "[a]\nx=1\n\n\n[b]\ny=2\n", "A", "z",
         "[a]\nx=1\nz=V\n\n\n[b]\ny=2\n"},
        {"a section with only its header", "[a]\r\n[b]\r\n", "a", "k", "[a]\r\nk=V\r\n[b]\r\n"},
        {"last line without ending gets one", "[a]\nx=1", "a", "k", "[a]\nx=1\nk=V\n"},
        {"header without ending", "[a]", "a", "k", "[a]\r\nk=V\r\n"},
        {"new section at the end", "[a]\r\nx=1", "data", "k", "[a]\r\nx=1\r\n[data]\r\nk=V\r\n"},
        // A new line takes the ending of the line above it, not the file's first line's: a file
        // whose later part was edited elsewhere stays consistent part by part.
        {"new section after CRLF lines in a file begun with LF", "x\ny\r\n", "s", "k", "x\ny\r\n[s]\r\nk=V\r\n"},
        {"key in an LF section of a CRLF file", "[a]\r\nx=1\r\n[b]\ny=2\n", "b", "z",
         "[a]\r\nx=1\r\n[b]\ny=2\nz=V\n"},
        {"key in a CRLF section of an LF file", "[a]\nx=1\n[b]\r\ny=2\r\n\n", "b", "z",
         "[a]\nx=1\n[b]\r\ny=2\r\nz=V\r\n\n"},
        {"unended last line takes the ending above it", "[a]\r\n[b]\nx=1", "b", "k", "[a]\r\n[b]\nx=1\nk=V\n"},
        {"comment at section end stays before the key", "[a]\nx=1\n; note\n\n[b]\n", "a", "k",
         "[a]\nx=1\n; note\nk=V\n\n[b]\n"},
        {"a header without bracket is not the section", "[a\nx=1\n", "a", "k", "[a\nx=1\n[a]\nk=V\n"},
        {"lone CR endings", "[a]\rx=1\r", "a", "y", "[a]\rx=1\ry=V\r"},
    };
    for (const Case& c : cases) {
        IniDocument doc = IniDocument::parse(c.before);
        doc.set(c.section, c.key, "V");
        EXPECT_EQ(doc.serialise(), c.after) << c.name;
        // Parsing the output again proves that the new line belongs to the section asked for and
        // does not merely look right.
        EXPECT_EQ(IniDocument::parse(doc.serialise()).get(c.section, c.key, ""), "V") << c.name;
    }
}

// Files saved by common editors start with a UTF-8 byte-order mark: the first header must still be
// found, and the mark's bytes stay where they are.
TEST(IniDocument, LeadingByteOrderMarkIsKeptButIsNoPartOfTheFirstLine)
{
    // The three bytes of the mark, kept apart so that the rows can put it at the start of the text
    // or on a later line.
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string before;
        const char* read;  // data/dist before the write
        // With only the mark in the text, the mark counts as an unended line: it gets a CRLF and
        // the section follows below. On a later line it keeps "[data]" from being a header, so
        // dist=5 belongs to section a, the read gives the default and a new section is added at
        // the end.
        std::string after;  // after writing data/dist=7 and data/k=V
    } cases[] = {
        {"header first", bom + "[data]\r\ndist=5\r\n", "5", bom + "[data]\r\ndist=7\r\nk=V\r\n"},
        {"blanks before the header", bom + "  [DATA]\ndist=5\n", "5", bom + "  [DATA]\ndist=7\nk=V\n"},
        {"comment first", bom + ";x\n[data]\ndist=5\n", "5", bom + ";x\n[data]\ndist=7\nk=V\n"},
        {"only the mark", bom, "0", bom + "\r\n[data]\r\ndist=7\r\nk=V\r\n"},
        // Only at the very start is it a mark; anywhere else the bytes are part of the text.
        {"mark on a later line", "[a]\n" + bom + "[data]\ndist=5\n", "0",
         "[a]\n" + bom + "[data]\ndist=5\n[data]\ndist=7\nk=V\n"},
    };
    for (const Case& c : cases) {
        IniDocument doc = IniDocument::parse(c.before);
        // Checked before the first write, so that a mark lost in parsing is not mistaken for a
        // fault in set.
        EXPECT_EQ(doc.serialise(), c.before) << c.name;
        EXPECT_EQ(doc.get("data", "dist", "0"), c.read) << c.name;
        // The first write changes or creates dist, the second adds a key to the same section,
        // which by then must be found again and not added twice.
        doc.set("data", "dist", "7");
        doc.set("data", "k", "V");
        EXPECT_EQ(doc.serialise(), c.after) << c.name;
    }
}

// Each row would read back as something else than was asked for. A line break in the value would
// start new lines, here a whole [const] section with its own port; a blank in front would be taken
// as padding and lost; "k=v" would be split at its first equals sign; ";k" would be a comment.
TEST(IniDocument, RefusesTextsThatWouldChangeOtherLines)
{
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"data", "dist", "1\r\n[const]\r\nport=/dev/evil"},
        {"data", "dist", "1\n"},
        {"data", "dist", " 1"},
        {"data", "k=v", "1"},
        {"data", ";k", "1"},
        {"data", "[k", "1"},
        {"data", "", "1"},
        {"da]ta", "k", "1"},
        {"", "k", "1"},
        {"data\n", "k", "1"},
        {"data", " k", "1"},
    };
    const std::string bytes = "[data]\ndist=5\n";
    for (const Case& c : cases) {
        IniDocument doc = IniDocument::parse(bytes);
        // isValidSet and set have to agree: what the first refuses, the second answers with
        // std::invalid_argument, and the document must be unchanged after the throw.
        EXPECT_FALSE(doc.isValidSet(c.section, c.key, c.value)) << c.section << "/" << c.key;
        EXPECT_THROW(doc.set(c.section, c.key, c.value), std::invalid_argument);
        EXPECT_EQ(doc.serialise(), bytes);
    }
}

}  // namespace

#!/usr/bin/python3
"""The keys of VARNOK.ini as the programs use them, against the three places a technician looks
them up: the package's drive-root template (each key there, with a comment of its own), the
README's settings table, and the dashboard's manual page (its FILES section). A key the code
reads or writes that one of them lacks fails, and so does a key the template or the table holds
that no code uses any more.

The keys are found in the source, not listed here: every "section", "key" pair of string literals
(readString and writeString calls, the service tool's readers that take the section, init-root's
table of decimal keys), and the calls of a reader that takes only the key and passes it to
readString with its own section (readWholeNumber(batch, "park_save", ...)).

Usage: settings_keys_test.py SOURCE_DIR
"""
import os
import re
import sys
import unittest

SOURCE = os.path.abspath(sys.argv[1])
SECTIONS = ("const", "data")


def source_files():
    for folder, _, names in os.walk(os.path.join(SOURCE, "src")):
        for name in sorted(names):
            if name.endswith((".cpp", ".h")):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    yield os.path.relpath(os.path.join(folder, name), SOURCE), f.read()


def keys_in_source():
    """{(section, key): [where found]} of every key the programs read or write."""
    keys = {}
    files = list(source_files())
    pair = re.compile(r'"(%s)"\s*,\s*"([A-Za-z_]\w*)"' % "|".join(SECTIONS))
    # A reader that takes the key alone: its parameter goes to readString with a section literal.
    reader = re.compile(r"\b(\w+)\(const SettingsBatch& \w+, const char\* (\w+)[^)]*\)\s*\{(.*?)\n\}", re.S)
    readers = {}
    for path, text in files:
        for m in pair.finditer(text):
            keys.setdefault((m.group(1), m.group(2)), []).append(path)
        for m in reader.finditer(text):
            inner = re.search(r'readString\("(%s)",\s*%s\b' % ("|".join(SECTIONS), m.group(2)), m.group(3))
            if inner:
                readers[m.group(1)] = inner.group(1)
    for name, section in readers.items():
        call = re.compile(r"\b%s\(\w+,\s*\"([A-Za-z_]\w*)\"" % name)
        for path, text in files:
            for m in call.finditer(text):
                keys.setdefault((section, m.group(1)), []).append(path)
    return keys


def template_entries(path):
    """{(section, key): the comment lines right above it}; a commented default (";key=value") counts."""
    entries = {}
    section = None
    comments = []
    with open(path, encoding="cp1251") as f:
        for line in f.read().splitlines():
            line = line.strip()
            header = re.fullmatch(r"\[(\w+)\]", line)
            entry = re.fullmatch(r";?\s*([A-Za-z_]\w*)=.*", line) if section else None
            if header:
                section, comments = header.group(1), []
            elif entry and (not line.startswith(";") or line[1:].lstrip() == line[1:]):
                entries[(section, entry.group(1))] = comments
                comments = []
            elif line.startswith(";"):
                comments.append(line)
            else:
                comments = []
    return entries


def readme_table(path):
    with open(path, encoding="utf-8") as f:
        return set(re.findall(r"(?m)^\| `\[(\w+)\]` \| `(\w+)` \|", f.read()))


def man_section(path, name):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"(?ms)^\.SH %s\n(.*?)(?=^\.SH |\Z)" % name, text)
    return m.group(1) if m else ""


def bold_words(roff):
    """The words set in bold: the first argument of .B, .BR, .BI lines, the second of .RB and .IB
    lines, and \\fB...\\fR inline."""
    words = set()
    for line in roff.splitlines():
        m = re.match(r"\.(B|BR|BI|RB|IB)\s+(.*)", line)
        if m:
            args = re.findall(r'"[^"]*"|\S+', m.group(2))
            bold = args[0::2] if m.group(1).startswith("B") else args[1::2]
            words.update(a.strip('"').rstrip(",.;") for a in bold)
        words.update(re.findall(r"\\fB(\w+)\\f[RP]", line))
    return words


class SettingsKeys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.used = keys_in_source()

    def where(self, keys):
        return ", ".join("[%s] %s (%s)" % (s, k, ", ".join(sorted(set(self.used.get((s, k), ["not in src/"])))))
                         for s, k in sorted(keys))

    def test_the_source_is_read_for_keys_of_both_sections(self):
        # The search itself: a pattern that found nothing would pass every test below.
        for section in SECTIONS:
            self.assertTrue([k for s, k in self.used if s == section], "no key of [%s] found in src/" % section)

    def test_the_package_template_holds_every_key_with_a_comment(self):
        path = os.path.join(SOURCE, "packaging", "drive-root", "VARNOK.ini")
        entries = template_entries(path)
        used = set(self.used)
        self.assertEqual(used - set(entries), set(), "keys the programs use that %s lacks: %s"
                         % (path, self.where(used - set(entries))))
        self.assertEqual(set(entries) - used, set(), "keys in %s that no program uses: %s"
                         % (path, self.where(set(entries) - used)))
        for (section, key), comments in sorted(entries.items()):
            with self.subTest(key=key):
                self.assertTrue([c for c in comments if re.search(r"\b%s\b" % key, c)],
                                "[%s] %s in %s has no comment naming it right above it" % (section, key, path))

    def test_the_readme_settings_table_has_a_row_for_every_key(self):
        path = os.path.join(SOURCE, "README.md")
        table = readme_table(path)
        used = set(self.used)
        self.assertEqual(used - table, set(), "keys the programs use without a row in %s: %s"
                         % (path, self.where(used - table)))
        self.assertEqual(table - used, set(), "rows of %s for keys no program uses: %s"
                         % (path, self.where(table - used)))

    def test_the_manual_page_names_every_key_under_files(self):
        path = os.path.join(SOURCE, "packaging", "man", "varnok.1")
        named = bold_words(man_section(path, "FILES"))
        missing = {(s, k) for s, k in self.used if k not in named}
        self.assertEqual(missing, set(), "keys the programs use that the FILES section of %s does not name: %s"
                         % (path, self.where(missing)))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])

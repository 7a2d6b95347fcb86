// UTF-8 as the tool and the dashboard meet it in bytes they did not write: a reply on a socket, a
// foreign file's first line, a settings value in the code page. Where such bytes go to a terminal
// or into JSON, each character is told apart from a byte that is none.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <string>

// The length of the valid UTF-8 sequence of two to four bytes that starts at `i`, or 0 when none
// starts there: an ASCII byte, a stray continuation byte, a lead byte without its continuation, an
// overlong form, a surrogate, a value past U+10FFFF. C1 controls (U+0080..U+009F) count as none
// too: they act on a terminal as their 8-bit bytes do (isC1Control tells them from the rest).
std::size_t utf8Sequence(const std::string& s, std::size_t i);

// Whether the two bytes at `i` are a C1 control written in UTF-8 (C2 80 to C2 9F).
bool isC1Control(const std::string& s, std::size_t i);

// The first `maxBytes` bytes of `text`, shortened where that would end inside a character (at most
// three bytes less), so that a cut of valid UTF-8 is valid UTF-8.
std::string utf8Prefix(const std::string& text, std::size_t maxBytes);

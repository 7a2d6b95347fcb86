// Windows-1251, the encoding of every Cyrillic text in the settings file, to UTF-8 for display.
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

// Every byte mapped through the code page (0x98, the one unassigned byte, becomes U+FFFD).
std::string cp1251ToUtf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// Messages are built by the program in UTF-8 but may quote settings values verbatim, which are
// Windows-1251 bytes. Text that is not valid UTF-8 therefore came from the file and is decoded;
// valid UTF-8 (including plain ASCII) is kept.
std::string displayText(std::string_view bytes);

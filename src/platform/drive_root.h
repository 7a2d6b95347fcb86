// The drive root: the folder that stands for the original system's drive "c:\", holding the
// settings file, the cue sounds and the gamma tools.
//
// Threads: any. Reads the environment (and the password database as a last resort) on every
// call; start-up takes the values once and keeps them.
#pragma once

#include <string>
#include <string_view>

// $VARNOK_ROOT when set and not empty; else $XDG_DATA_HOME/varnok when that is an absolute path;
// else $HOME/.local/share/varnok, with the home folder from the password database when $HOME is
// unset or empty.
std::string driveRoot();

// The same choice from given values (nullptr for an unset variable); `home` is used when neither
// of the first two applies.
std::string driveRootFrom(const char* varnokRoot, const char* xdgDataHome, const std::string& home);

// <drive root>/VARNOK.ini
std::string settingsPath();

// A file directly in the drive root, its name kept as given ("Key 1.wav" -> <root>/Key 1.wav).
// Only plain names are accepted: a name with '/' or a name "." or ".." throws
// std::invalid_argument.
std::string driveRootFile(std::string_view name);

// The few system calls of the sound path, kept in one place (platform_linux.cpp).
//
// Threads: readCueFile on the UI thread; the rest on the sound engine's thread.
#pragma once

#include <cstdint>
#include <string>

// Reads the whole of a regular file of at most `maxBytes` bytes. Anything that is not a regular
// file (a pipe or a device under a cue's name would hold the UI thread forever), a larger file or a
// read error throws EMCIDeviceError naming the call that failed.
std::string readCueFile(const std::string& path, int64_t maxBytes);

// Blocks every signal in the calling thread: the process's signals (SIGTERM closes the window) are
// the UI thread's business, and a write to an audio server that went away must not raise SIGPIPE.
void blockSignalsInThisThread();

// The audio server's client library, loaded at run time so that a program that has played no cue
// yet carries none of it. Returns the handle, or nullptr (with the reason in `error`) when it is
// not installed.
void* loadLibrary(const char* name, std::string& error);
void* librarySymbol(void* library, const char* name);

/*
 * Prints message boxes to stderr and ends the process with status 0, flushing stdio first.
 */
#include "service/console_platform.h"

#include <cstdio>
#include <cstdlib>

void ConsoleDialogs::showMessage(const std::string& text, const std::string& caption, MessageIcon)
{
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

void ExitProcessEnd::endProcess()
{
    std::fflush(nullptr);
    std::exit(0);
}

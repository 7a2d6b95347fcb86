// The real platform services of the windowed program: Qt message boxes and the end of the process.
//
// Threads: UI thread.
#pragma once

#include "platform/platform.h"

// A modal QMessageBox: plain text (never markup), the caption, one OK button and the icon.
class QtDialogs : public Dialogs {
public:
    void showMessage(const std::string& text, const std::string& caption, MessageIcon icon) override;
};

// Tells a service manager that the dashboard stops on purpose, flushes the standard streams and
// ends the process at once with status 0. Nothing is torn down:
// the monitor thread may still be running, and everything it can reach stays valid to the end.
class ImmediateProcessEnd : public ProcessEnd {
public:
    [[noreturn]] void endProcess() override;
};

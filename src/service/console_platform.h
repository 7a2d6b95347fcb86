// Real platform services for a process without a window: message boxes go to standard error and
// the process ends through the C library's exit.
//
// Threads: UI (main) thread.
#pragma once

#include "platform/platform.h"

// Writes "<caption>: <text>" to standard error; returns at once, as if dismissed.
class ConsoleDialogs : public Dialogs {
public:
    void showMessage(const std::string& text, const std::string& caption, MessageIcon icon) override;
};

// std::exit(0): static destructors run, the detached monitor thread is simply ended.
class ExitProcessEnd : public ProcessEnd {
public:
    [[noreturn]] void endProcess() override;
};

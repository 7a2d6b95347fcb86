// The error report: the one way an error that nothing else handles reaches the driver — a modal
// box with the message, the application title as caption, one OK button and the stop icon.
//
// Threads: UI thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

class Dialogs;

// The box's text: the message as the driver reads it (quoted settings values decoded from
// Windows-1251) with a full stop appended when its last character's code is above that of ".".
std::string errorReportText(std::string_view message);

// The executable's file name up to its first dot, every letter after the first in lower case
// ("/opt/VARNOK.bin" -> "Varnok").
std::string applicationTitle(std::string_view executablePath);

// The message an error carries; empty for a thrown object that is not an exception.
std::string errorMessage(std::exception_ptr error);

class ErrorReport {
public:
    ErrorReport(Dialogs& dialogs, std::string title) : dialogs_(dialogs), title_(std::move(title)) {}
    // Shows the box and returns when the driver dismisses it.
    void show(std::exception_ptr error) const;
    void showMessage(std::string_view message) const;

private:
    Dialogs& dialogs_;
    std::string title_;
};

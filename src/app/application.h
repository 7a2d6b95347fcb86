// The application object: every event the loop dispatches runs inside one guard, so an error that
// escapes a handler or a timer tick is shown by the error report and the loop goes on.
//
// Threads: UI thread.
#pragma once

#include <exception>
#include <functional>

#include <QApplication>

#include "app/error_report.h"

class ProcessEnd;

class VarnokApplication : public QApplication {
    Q_OBJECT
public:
    VarnokApplication(int& argc, char** argv);
    // What to do with an error that escaped a dispatched event (see handleEscapedError).
    void setErrorHandler(std::function<void(std::exception_ptr)> handler) { handler_ = std::move(handler); }
    bool notify(QObject* receiver, QEvent* event) override;

private:
    std::function<void(std::exception_ptr)> handler_;
};

// Without a display the toolkit aborts (status 134, a core dump) after several lines about its
// plugins: a technician who runs the dashboard over SSH deserves one line and a plain failure.
// With no DISPLAY, no WAYLAND_DISPLAY and no QT_QPA_PLATFORM there is nothing to show the window
// on: this says so and ends the process with status 1. First thing in main, before anything else
// has something to say.
void endUnlessADisplayIsNamed();

// While one of these lives (around the application object's construction), a display that is
// named but cannot be opened ends the process the same way, the toolkit's own messages folded
// into that one line; the messages of a start that goes through are passed on as they came.
class DisplayStartGuard {
public:
    DisplayStartGuard();
    ~DisplayStartGuard();
    DisplayStartGuard(const DisplayStartGuard&) = delete;
    DisplayStartGuard& operator=(const DisplayStartGuard&) = delete;
};

// The policy for an error that escaped a handler: an exception is shown by the error report and
// the program goes on; a thrown object that is not an exception is shown as an empty report and
// then ends the process (status 0).
void handleEscapedError(std::exception_ptr error, const ErrorReport& report, ProcessEnd& processEnd);

// The toolkit ends the process with exit(1) when the display's connection breaks (the X server
// went away under the window). While one of these lives, such an end runs `onLoss` first (on the
// thread that called exit, inside it) and then ends the process through `processEnd` (status 0):
// the display is not coming back to this process, and a service manager must not take the end
// for a crash and start the dashboard again without a screen. Any other exit() keeps its status.
class LostDisplayEnd {
public:
    LostDisplayEnd(std::function<void()> onLoss, ProcessEnd& processEnd);
    ~LostDisplayEnd();
    LostDisplayEnd(const LostDisplayEnd&) = delete;
    LostDisplayEnd& operator=(const LostDisplayEnd&) = delete;

private:
    static void atExit();
    std::function<void()> onLoss_;
    ProcessEnd& processEnd_;
};

// SIGTERM, SIGINT and SIGHUP run `onSignal` on the UI thread, from whichever event loop runs then
// (also the one of a message box that is up). Call once, as soon as the window exists and before
// anything can show a box, so that no signal meets the default action (an end with no status 0).
void closeOnTerminationSignals(QWidget& window, std::function<void()> onSignal);

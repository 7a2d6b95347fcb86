// Tool launches that wait for the window's first frame.
//
// Window creation may ask for a tool (the night tool, when the dashboard starts after dark). A tool
// is a process of its own that competes for the car PC's few cores and for the display server while
// the window is still coming up, so the launches asked for before the window's first frame are held
// and started, in the order they were asked for, right after it; from then on every launch goes
// straight through. The window going away before its first frame (the exit path) starts what is
// held at once, so a launch asked for is never dropped while the process lives on.
//
// Threads: UI thread.
#pragma once

#include <string>
#include <vector>

#include <QPointer>

#include "platform/platform.h"

class QObject;
class QWidget;

class HeldToolLauncher : public ToolLauncher {
public:
    explicit HeldToolLauncher(ToolLauncher& launcher);
    // Stops watching the window: a window that outlives this launcher no longer reaches it.
    ~HeldToolLauncher() override;
    HeldToolLauncher(const HeldToolLauncher&) = delete;
    HeldToolLauncher& operator=(const HeldToolLauncher&) = delete;

    // While held: remembers the launch and returns true (the launch is accepted, its start comes
    // later). Afterwards: the wrapped launcher's result.
    bool launch(const std::string& path) override;

    // Starts what is held, in order, and passes every later launch straight through.
    void release();

    // release() just after `window`'s first paint, queued as afterFirstPaint's actions are (after
    // those of watchers installed later), or at once when the window is hidden before that.
    void releaseAfterFirstPaint(QWidget& window);

    bool holding() const { return holding_; }

private:
    ToolLauncher& launcher_;
    bool holding_ = true;
    std::vector<std::string> held_;
    QPointer<QObject> watcher_;  // a child of the window, gone with it or with this launcher
};

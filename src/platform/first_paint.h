// Work that must wait until the window is on the screen: the first-frame stamp of the start-up
// benchmark, the service manager's READY, and the sound engine, whose loading must not delay the
// window's appearance.
//
// Threads: UI thread.
#pragma once

#include <functional>

class QWidget;

// Runs `action` once, queued on the UI thread just after `window` handles its first paint event,
// so the frame has been painted and flushed by then. Watchers of one window run newest first: the
// one installed last acts first.
void afterFirstPaint(QWidget& window, std::function<void()> action);

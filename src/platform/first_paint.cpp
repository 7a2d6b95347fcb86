/*
 * Filters a window's events until its first paint, then queues a one-time action on the event
 * loop.
 */
#include "platform/first_paint.h"

#include <utility>

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

namespace {

class FirstPaintWatcher : public QObject {
public:
    FirstPaintWatcher(QWidget& window, std::function<void()> action)
        : QObject(&window), action_(std::move(action))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The exchange below empties action_, so later paints fail this test.
        if (event->type() == QEvent::Paint && action_) {
            // Queued: runs once this paint and the flush that follows it are done.
            QTimer::singleShot(0, this, std::exchange(action_, nullptr));
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> action_;
};

}  // namespace

void afterFirstPaint(QWidget& window, std::function<void()> action)
{
    // The window, as parent, deletes the watcher, which also cancels an action still queued.
    window.installEventFilter(new FirstPaintWatcher(window, std::move(action)));
}

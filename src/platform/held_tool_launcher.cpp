#include "platform/held_tool_launcher.h"

#include <utility>

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

namespace {

// Releases once the window's first paint is done, or at once when it is hidden before that.
class ReleaseWatcher : public QObject {
public:
    ReleaseWatcher(QWidget& window, HeldToolLauncher& launcher) : QObject(&window), launcher_(launcher) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !queued_) {
            queued_ = true;
            // Queued: runs once this paint and the flush that follows it are done. Deleting the
            // watcher cancels it.
            QTimer::singleShot(0, this, [this] { launcher_.release(); });
        } else if (event->type() == QEvent::Hide) {
            launcher_.release();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    HeldToolLauncher& launcher_;
    bool queued_ = false;
};

}  // namespace

HeldToolLauncher::HeldToolLauncher(ToolLauncher& launcher) : launcher_(launcher) {}

HeldToolLauncher::~HeldToolLauncher()
{
    delete watcher_.data();
}

bool HeldToolLauncher::launch(const std::string& path)
{
    if (!holding_)
        return launcher_.launch(path);
    held_.push_back(path);
    return true;
}

void HeldToolLauncher::release()
{
    if (!holding_)
        return;
    holding_ = false;
    for (const std::string& path : std::exchange(held_, {}))
        launcher_.launch(path);
}

void HeldToolLauncher::releaseAfterFirstPaint(QWidget& window)
{
    delete watcher_.data();
    watcher_ = new ReleaseWatcher(window, *this);
    window.installEventFilter(watcher_);
}

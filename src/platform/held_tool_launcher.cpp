#include "platform/held_tool_launcher.h"

#include <utility>

#include <QEvent>
#include <QObject>
#include <QWidget>

#include "platform/first_paint.h"

namespace {

// Releases at once when the window is hidden (closed) before its first frame.
class HideWatcher : public QObject {
public:
    HideWatcher(QWidget& window, HeldToolLauncher& launcher) : QObject(&window), launcher_(launcher) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Hide)
            launcher_.release();
        return QObject::eventFilter(watched, event);
    }

private:
    HeldToolLauncher& launcher_;
};

}  // namespace

HeldToolLauncher::HeldToolLauncher(ToolLauncher& launcher) : launcher_(launcher) {}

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
    window.installEventFilter(new HideWatcher(window, *this));
    afterFirstPaint(window, [this] { release(); });
}

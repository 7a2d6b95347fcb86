#include "app/first_frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

namespace {

class FirstPaintWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            // Queued: runs once this paint and the flush that follows it are done.
            QTimer::singleShot(0, [] {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                std::printf("first-frame %lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
                std::fflush(stdout);
                std::_Exit(0);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool seen_ = false;
};

}  // namespace

bool wantsFirstFrameExit()
{
    const char* value = std::getenv("VARNOK_FIRST_FRAME_EXIT");
    return value && std::strcmp(value, "1") == 0;
}

void exitAfterFirstFrame(QWidget& window)
{
    window.installEventFilter(new FirstPaintWatcher(&window));
}

#include "app/service_watchdog.h"

#include <chrono>

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include "platform/service_notify.h"

namespace {

class ReadyOnFirstPaint : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !sent_) {
            sent_ = true;
            // Queued: the window is mapped and this first frame is on its way to the screen.
            QTimer::singleShot(0, this, [] { notifyServiceManager("READY=1"); });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool sent_ = false;
};

}  // namespace

void reportToServiceManager(QWidget& window)
{
    if (!serviceManagerListening())
        return;
    window.installEventFilter(new ReadyOnFirstPaint(&window));

    const auto interval = serviceWatchdogInterval();
    if (interval.count() <= 0)
        return;
    // Half the interval, as sd_watchdog_enabled(3) advises: one late tick does not cost a restart.
    const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(interval / 2);
    auto* pinger = new QTimer(&window);
    pinger->setTimerType(Qt::PreciseTimer);
    pinger->setInterval(std::max<std::chrono::milliseconds>(half, std::chrono::milliseconds{1}));
    QObject::connect(pinger, &QTimer::timeout, [] { notifyServiceManager("WATCHDOG=1"); });
    pinger->start();
}

#include "app/service_watchdog.h"

#include <chrono>

#include <QObject>
#include <QTimer>
#include <QWidget>

#include "platform/first_paint.h"
#include "platform/service_notify.h"

void reportToServiceManager(QWidget& window)
{
    if (!serviceManagerListening())
        return;
    // The window is mapped and its first frame on its way to the screen.
    afterFirstPaint(window, [] { notifyServiceManager("READY=1"); });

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

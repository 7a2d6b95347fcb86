/*
 * Retries opening the line device first, then shows the notice for every health state other than
 * Reading.
 */
#include "dashboard/line_indicator.h"

#include <QWidget>

#include "acquisition/monitor_thread.h"

const char* const LineIndicator::kText = "НЕТ СВЯЗИ С ДАТЧИКАМИ";

void LineIndicator::look()
{
    monitor_.retryOpen();
    const bool dead = monitor_.health().snapshot().state != LineHealth::State::Reading;
    if (notice_.isVisibleTo(notice_.parentWidget()) != dead)
        notice_.setVisible(dead);
}

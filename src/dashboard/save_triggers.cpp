#include "dashboard/save_triggers.h"

#include <cstdio>
#include <utility>

#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include "acquisition/measurement_store.h"
#include "platform/platform.h"
#include "settings/save_request.h"
#include "settings/settings.h"

namespace {

// How often a socket name that another process held is tried again.
constexpr int kListenRetryMs = 3'000;

}  // namespace

SaveTriggers::SaveTriggers(QObject& owner, MeasurementStore& store, Clock& clock, std::string settingsPath,
                           ProcessEnd& processEnd, Window window)
    : QObject(&owner),
      store_(store),
      clock_(clock),
      settingsPath_(std::move(settingsPath)),
      processEnd_(processEnd),
      window_(std::move(window))
{
}

SaveTriggers::~SaveTriggers() = default;

void SaveTriggers::arm(const UnattendedSaving& saving)
{
    settingsLoaded_ = true;
    unattended_ = saving;
    if (saving.parkSaveSeconds == 0)
        return;
    parkSave_ = std::make_unique<ParkSave>(saving.parkSaveSeconds, currentTotals(store_));
    // A look every second is plenty for a wait of whole seconds; it costs two loads. Held, as the
    // window's own timers are, until the window is shown and while a box is up.
    auto* timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("ParkSaveTimer"));
    timer->setInterval(1'000);
    connect(timer, &QTimer::timeout, this, window_.guarded([this] {
        if (window_.shown() && !window_.boxUp())
            parkSaveTick();
    }));
    timer->start();
}

void SaveTriggers::parkSaveTick()
{
    const SavedTotals totals = currentTotals(store_);
    const uint32_t now = clock_.tickMs();
    if (parkSave_->due(now, store_.lineEdges.load(), totals))
        parkSave_->saved(now, saveTotalsUnattended(settingsPath_, totals), totals);
}

void SaveTriggers::terminationSignal()
{
    if (!window_.shown())
        processEnd_.endProcess();
    if (unattended_.termSave)
        saveTotalsUnattended(settingsPath_, store_);
    // A box that is up runs a loop of its own, which the window's close would not end: the box
    // and the process would stay until the service manager's kill, long after the window. The
    // totals are saved by now, so the process ends here as the closed window would end it.
    if (QThread::currentThread()->loopLevel() > 1)
        processEnd_.endProcess();
    window_.close();
}

void SaveTriggers::displayLost()
{
    if (window_.shown() && unattended_.termSave)
        saveTotalsUnattended(settingsPath_, store_);
}

std::string SaveTriggers::saveOnRequest()
{
    // After a failed load a total that did not convert would be saved as 0.
    if (!settingsLoaded_)
        return "not saved: the dashboard's settings did not load at its start";
    if (!window_.shown() || window_.boxUp())
        return "not saved: the dashboard shows a message box";
    // One look at the totals: what is marked saved must be what was written, or pulses counted
    // between two looks would pass for saved and be missing from the file.
    const SavedTotals totals = currentTotals(store_);
    if (!saveTotalsUnattended(settingsPath_, totals))
        return "not saved: the save failed (the dashboard's stderr says why)";
    if (parkSave_)
        parkSave_->saved(clock_.tickMs(), true, totals);
    return kSavedAnswer;
}

std::string SaveTriggers::answer(DashboardRequest request)
{
    switch (request) {
    case DashboardRequest::Save:
        return saveOnRequest();
    case DashboardRequest::Totals:
        // Nothing is written: a status that polls must not wear the card.
        if (!settingsLoaded_)
            return "no totals: the dashboard's settings did not load at its start";
        return totalsAnswer(currentTotals(store_));
    case DashboardRequest::Calibration:
        if (!settingsLoaded_)
            return "calibration not taken: the dashboard's settings did not load at its start";
        return ReloadCalibration(store_, settingsPath_);
    case DashboardRequest::Unknown:
        break;
    }
    return "not understood";
}

void SaveTriggers::answerRequests(const std::string& driveRootFolder)
{
    std::string error;
    listener_ = std::make_unique<SaveRequestListener>(driveRootFolder, &error);
    if (!error.empty())
        std::fprintf(stderr, "varnok: the service tool cannot ask this dashboard to save: %s\n", error.c_str());
    if (listener_->fd() >= 0) {
        takeRequests();
        return;
    }
    retry_ = new QTimer(this);
    retry_->setInterval(kListenRetryMs);
    connect(retry_, &QTimer::timeout, this, window_.guarded([this] { retryListening(); }));
    retry_->start();
}

void SaveTriggers::retryListening()
{
    std::string error;
    if (!listener_->listenAgain(&error))
        return;
    retry_->stop();
    std::fprintf(stderr, "varnok: the service tool can ask this dashboard to save again\n");
    takeRequests();
}

void SaveTriggers::takeRequests()
{
    // Level-triggered: requests beyond one wake-up's share wake it again on the loop's next turn;
    // the timers that are due (the watchdog's ping among them) run in between.
    requests_ = new QSocketNotifier(listener_->fd(), QSocketNotifier::Read, this);
    connect(requests_, &QSocketNotifier::activated, this, window_.guarded([this] {
        ::answerRequests(listener_->fd(), [this](DashboardRequest request) { return answer(request); });
    }));
}

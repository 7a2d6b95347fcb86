// Every save of the totals that no touch of the driver starts: the park save (the car has stood
// for park_save seconds), the end by a termination signal and by the lost display (term_save),
// and the service tool's request on the save socket. The window owns one; it gives it the few
// things of its own these need (whether it is shown, whether a box is up, its close).
//
// Threads: UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>

#include "settings/save_request.h"
#include "settings/unattended_save.h"

class Clock;
class ParkSave;
class ProcessEnd;
class QSocketNotifier;
class QTimer;
class SaveRequestListener;
struct MeasurementStore;

class SaveTriggers : public QObject {
public:
    // What the saves need of the window.
    struct Window {
        std::function<bool()> shown;
        // A box of the window is up (its timers are held meanwhile).
        std::function<bool()> boxUp;
        std::function<void()> close;
        // Runs a handler inside the window's error guard.
        std::function<std::function<void()>(std::function<void()>)> guarded;
    };

    SaveTriggers(QObject& owner, MeasurementStore& store, Clock& clock, std::string settingsPath,
                 ProcessEnd& processEnd, Window window);
    ~SaveTriggers() override;

    // park_save and term_save as the settings gave them, after a load that went through: after a
    // failed one nothing is counted, and a total that did not convert would be saved as 0. A park
    // save looks at the car every second.
    void arm(const UnattendedSaving& saving);

    // A termination signal (SIGTERM and the like). Before the window has been shown a start-up
    // box may be up: the program ends at once with status 0 and writes nothing. After, the window
    // closes as a close from elsewhere does, having saved the totals first when term_save is on;
    // with a box up the process ends right after that save (status 0).
    void terminationSignal();
    // The display's connection is gone (the X server ended under the window): the end of the
    // drive as much as a termination signal is, so the totals are saved when term_save is on.
    // Writes nothing before the window has been shown. Touches no widget: it runs inside the
    // process's exit.
    void displayLost();

    // The service tool asks for the totals in the file now: the unattended save (no window
    // change), when the settings loaded at start and the missing-file box is not up. Returns the
    // answer line (kSavedAnswer when saved).
    std::string saveOnRequest();
    // Any request of the tool's (settings/save_request.h): a save, the live totals (nothing
    // written), or the calibration taken from the file again. Returns the answer line.
    std::string answer(DashboardRequest request);

    // Holds the drive root for the service tool and answers its requests for as long as this
    // lives. A socket name another process holds is tried again every few seconds; what does not
    // work is said on stderr once, and the dashboard runs on without it.
    void answerRequests(const std::string& driveRootFolder);

private:
    void parkSaveTick();
    void takeRequests();
    void retryListening();

    MeasurementStore& store_;
    Clock& clock_;
    std::string settingsPath_;
    ProcessEnd& processEnd_;
    Window window_;

    UnattendedSaving unattended_;
    bool settingsLoaded_ = false;
    std::unique_ptr<ParkSave> parkSave_;

    std::unique_ptr<SaveRequestListener> listener_;
    QSocketNotifier* requests_ = nullptr;
    QTimer* retry_ = nullptr;
};

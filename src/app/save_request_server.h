// The dashboard's answer to the service tool's "save your totals now" (settings/save_request.h).
//
// Threads: UI thread.
#pragma once

#include <string>

class TForm1;

// Holds the drive root for the service tool and answers its save requests for as long as the
// window lives, each on the UI thread with the window's unattended save (dashboard/save_triggers.h).
// What does not work is said once on stderr; the dashboard runs on without it.
void answerSaveRequestsFor(TForm1& form, const std::string& driveRootFolder);

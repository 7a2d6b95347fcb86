// The dashboard's answer to the service tool's "save your totals now" (settings/save_request.h).
//
// Threads: UI thread.
#pragma once

#include <string>

class TForm1;

// Listens for save requests of this drive root for as long as the window lives, answering each on
// the UI thread with the window's unattended save. A socket that cannot be made is said once on
// stderr; the dashboard runs on without it.
void answerSaveRequestsFor(TForm1& form, const std::string& driveRootFolder);

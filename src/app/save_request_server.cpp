/*
 * Passes the drive root to the window's save triggers, which answer requests.
 */
#include "app/save_request_server.h"

#include "dashboard/form1.h"
#include "dashboard/save_triggers.h"

void answerSaveRequestsFor(TForm1& form, const std::string& driveRootFolder)
{
    form.saveTriggers().answerRequests(driveRootFolder);
}

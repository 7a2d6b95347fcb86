#include "app/save_request_server.h"

#include <cstdio>

#include <QSocketNotifier>
#include <unistd.h>

#include "dashboard/form1.h"
#include "settings/save_request.h"

void answerSaveRequestsFor(TForm1& form, const std::string& driveRootFolder)
{
    std::string error;
    const int fd = listenForSaveRequests(driveRootFolder, &error);
    if (fd < 0) {
        std::fprintf(stderr, "varnok: the service tool cannot ask this dashboard to save: %s\n", error.c_str());
        return;
    }
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &form);
    QObject::connect(notifier, &QSocketNotifier::activated, &form,
                     [fd, &form] { answerSaveRequests(fd, [&form] { return form.saveOnRequest(); }); });
    QObject::connect(notifier, &QObject::destroyed, [fd] { ::close(fd); });
}

// The program's entry: the dashboard window. It takes no arguments and ignores any it is given,
// the toolkit's own options among them (the platform comes from QT_QPA_PLATFORM); the service
// functions live in the separate tool varnokctl.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "acquisition/line_device.h"
#include "acquisition/measurement_store.h"
#include "acquisition/monitor_thread.h"
#include "acquisition/system_clock.h"
#include "app/application.h"
#include "app/error_report.h"
#include "app/first_frame.h"
#include "app/qt_platform.h"
#include "app/save_request_server.h"
#include "app/service_watchdog.h"
#include "dashboard/form1.h"
#include "platform/drive_root.h"
#include "platform/held_tool_launcher.h"
#include "platform/posix_tool_launcher.h"
#include "platform/service_notify.h"
#include "sound/pulse_sound_device.h"

namespace {

// Figures are drawn at their designed pixel sizes on a 96-dpi panel: no scaling by the toolkit.
void fixPixelGeometry()
{
    if (!std::getenv("QT_ENABLE_HIGHDPI_SCALING"))
        setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    if (!std::getenv("QT_FONT_DPI"))
        setenv("QT_FONT_DPI", "96", 1);
}

}  // namespace

int main(int, char** argv)
{
    // While this is the only thread: the service manager's socket goes out of the environment,
    // so that no process the dashboard starts can speak for it.
    takeServiceManagerChannel();
    endUnlessADisplayIsNamed();
    // Process-wide state before anything else: the trip records and the wake-up time are plain
    // values that start cleared; the settings path and the suspended monitor thread come next.
    const std::string path = settingsPath();
    TMyThread& thread = monitorThread();

    fixPixelGeometry();
    QtDialogs dialogs;
    ImmediateProcessEnd processEnd;
    PosixToolLauncher toolProcesses;
    // A tool asked for while the window comes up (the night tool after dark) starts after the
    // window's first frame, not beside it.
    HeldToolLauncher launcher(toolProcesses);
    const ErrorReport report(dialogs, applicationTitle(argv[0] ? argv[0] : ""));
    const auto handleError = [&](std::exception_ptr error) { handleEscapedError(error, report, processEnd); };

    try {
        // The toolkit sees the program name alone: no option given on the command line reaches it.
        int qtArgc = 1;
        char* qtArgv[] = {argv[0] ? argv[0] : const_cast<char*>("varnok"), nullptr};
        std::optional<DisplayStartGuard> displayGuard(std::in_place);
        VarnokApplication app(qtArgc, qtArgv);
        displayGuard.reset();
        app.setErrorHandler(handleError);

        MeasurementStore& store = measurementStore();
        // The audio library loads after the window's first frame; the welcome cue waits for it.
        PulseSoundDevice sound(PulseSoundDevice::Start::WhenEnabled);
        TForm1 form(FormServices{
            .store = store,
            .clock = std::make_shared<SystemClock>(),
            .opener = std::make_shared<SystemLineDeviceOpener>(store),
            .monitorThread = thread,
            .dialogs = dialogs,
            .processEnd = processEnd,
            .launcher = launcher,
            .sound = sound,
            .driveRoot = driveRoot(),
            .settingsPath = path,
            .reportError = handleError,
        });
        // From here a signal finds the window: during a start-up box it ends the program (status 0,
        // nothing written); once the window is up it closes it.
        closeOnTerminationSignals(form, [&form] { form.terminationSignal(); });
        // At a power-off the X server may go before the termination signal comes (or none comes):
        // the lost display saves as the signal would.
        const LostDisplayEnd lostDisplay([&form] { form.displayLost(); }, processEnd);
        answerSaveRequestsFor(form, driveRoot());
        try {
            form.FormCreate();
        } catch (...) {
            handleError(std::current_exception());
        }
        // Before the first-frame watcher: window filters run newest first, so after the first
        // frame has been stamped the sound engine starts, then the held tools.
        launcher.releaseAfterFirstPaint(form);
        sound.enableAfterFirstPaint(form);
        if (wantsFirstFrameExit())
            exitAfterFirstFrame(form);
        reportToServiceManager(form);
        form.show();
        app.exec();
    } catch (...) {
        // Outside every handler: shown, then the process ends.
        report.show(std::current_exception());
    }
    // The monitor thread may still be in its wait and may still post to the window: end the
    // process here rather than tear the window down under it.
    processEnd.endProcess();
}

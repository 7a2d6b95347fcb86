// cue_probe DRIVE_ROOT CUE...: plays the cues back to back through the real sound device, as the
// dashboard does, then waits (bounded) until the last one has finished. Prints nothing: the
// test checks that a cue that cannot play says nothing either.
// Exit status: 0 when the last cue was heard playing, 3 when it never started, 4 when it was still
// playing after 10 s, 2 on bad usage.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sound/qt_sound_device.h"
#include "sound/sound_cues.h"

namespace {

// Ends the probe as the dashboard ends: at once, without the exit-time teardown. Qt Multimedia's
// PulseAudio engine is a global that, when destroyed at exit, disconnects its server context while
// its own mainloop thread may still be dispatching, and libpulse then aborts now and then.
[[noreturn]] void finish(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// The backend's own bookkeeping of the device list ("PulseAudioService: failed to get sink info"
// when a query races a change on the server) is about the server, not about a cue: dropped, so
// that anything else printed still shows.
void printMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (!message.startsWith(QLatin1String("PulseAudioService:")))
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    qInstallMessageHandler(printMessage);
    QCoreApplication app(argc, argv);
    QtSoundDevice device;
    SoundCues cues(device, argv[1]);
    for (int i = 2; i < argc; ++i)
        cues.SoundMsg(static_cast<int32_t>(std::atoi(argv[i])));
    if (!device.isPlaying())
        finish(3);

    // The output goes idle once the server holds the last samples, which is before they have
    // sounded: the probe stays until the sound's own length has passed, so that closing the
    // output does not cut its end off. The bound only keeps a stuck output from hanging the test.
    const qint64 soundMs = device.durationUs() / 1000;
    QElapsedTimer waited;
    waited.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        const bool done = !device.isPlaying() && waited.elapsed() >= soundMs + 300;
        if (done || waited.elapsed() > 10000)
            app.quit();
    });
    poll.start(10);
    app.exec();
    finish(device.isPlaying() ? 4 : 0);
}

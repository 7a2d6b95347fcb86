// cue_probe DRIVE_ROOT CUE...: plays the cues back to back through the real sound device, as the
// dashboard does, then waits (bounded) until the last one has finished. Prints nothing: the
// test checks that a cue that cannot play says nothing either.
// Exit status: 0 when the last cue was heard playing, 3 when it never started, 2 on bad usage.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdlib>
#include <string>

#include "sound/qt_sound_device.h"
#include "sound/sound_cues.h"

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    QCoreApplication app(argc, argv);
    QtSoundDevice device;
    SoundCues cues(device, argv[1]);
    for (int i = 2; i < argc; ++i)
        cues.SoundMsg(static_cast<int32_t>(std::atoi(argv[i])));
    if (!device.isPlaying())
        return 3;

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
    return device.isPlaying() ? 4 : 0;
}

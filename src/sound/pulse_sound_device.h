// The sound device on the audio server's own client library (libpulse: a PulseAudio server, or
// PipeWire's PulseAudio service), loaded at run time.
//
// Opening reads the WAV file whole on the caller's thread; everything that talks to the audio
// server runs on the device's own engine thread. So whatever the server does — absent, started
// late, hung, restarted — the UI thread waits for nothing but the file: a cue the server does not
// take within a small bound is silent, and the next cue finds the server as it is at that moment
// (a connection that failed or stopped answering is dropped and made anew).
//
// Threads: every public member on the UI thread (one thread at a time); the engine thread is the
// device's own and the only one that calls into the audio library.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/exceptions.h"
#include "platform/platform.h"

class QWidget;
struct WaveSound;

// A cue file that cannot be opened or is not a sound this device plays.
class EMCIDeviceError : public Exception {
public:
    using Exception::Exception;
};

// What became of the last cue played.
enum class CueOutcome {
    None,      // no cue asked for since the last open
    Waiting,   // handed to the engine, not sounding yet
    Playing,   // the server took it and is playing it
    Finished,  // played to its end
    Silent,    // no server, a server that did not answer in time, or one that refused the sound
    Cut,       // cut off by the next cue or by the device's end
};

class PulseSoundDevice : public SoundDevice {
public:
    // Larger files are refused rather than read: a cue is a short sound, and opening holds up the
    // UI thread for as long as the read takes.
    static constexpr int64_t maxFileBytes = 32 * 1024 * 1024;
    // How long a cue may wait for the server to take it (connecting, then creating its stream).
    // Past it the cue is silent: a confirmation heard a second after the touch confirms nothing.
    static constexpr std::chrono::milliseconds defaultAnswerBound{1000};

    // AtFirstCue: the engine (and with it the audio library) starts with the first cue played.
    // WhenEnabled: it starts at enable(); cues played before are held, the last one kept, and
    // sound once it has started.
    enum class Start { AtFirstCue, WhenEnabled };

    explicit PulseSoundDevice(Start start = Start::AtFirstCue,
                              std::chrono::milliseconds answerBound = defaultAnswerBound);
    // Cuts off a cue still playing and lets the engine end; waits for that only briefly.
    ~PulseSoundDevice() override;
    PulseSoundDevice(const PulseSoundDevice&) = delete;
    PulseSoundDevice& operator=(const PulseSoundDevice&) = delete;

    // Stops the cue playing, then reads `path` (a regular file with integer PCM WAV data) and keeps
    // its sound. Throws EMCIDeviceError when the file cannot be read or holds no playable sound;
    // the device then has nothing open.
    void open(const std::string& path) override;

    // Hands the opened sound to the engine, to be played from its beginning, and returns at once.
    // Does nothing when nothing is open.
    void play() override;

    // Starts the engine of a WhenEnabled device; a held cue then plays.
    void enable();
    // Enables the device once `window` has painted its first frame, so that loading the audio
    // library and connecting to the server never delay the window's appearance.
    void enableAfterFirstPaint(QWidget& window);

    // The outcome of the last cue; waitForOutcome waits until it is final (neither Waiting nor
    // Playing) or `bound` has passed, and returns it.
    CueOutcome outcome() const;
    CueOutcome waitForOutcome(std::chrono::milliseconds bound) const;

    // Length of the opened sound in microseconds; 0 when none is open.
    int64_t durationUs() const;

    struct Engine;

private:
    void post(std::shared_ptr<const WaveSound> sound);
    void startEngine();

    std::shared_ptr<Engine> engine_;
    std::shared_ptr<const WaveSound> opened_;
    bool enabled_;
    bool engineStarted_ = false;
};

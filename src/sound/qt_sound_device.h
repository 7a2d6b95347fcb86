// The sound device on Qt Multimedia: reads a WAV file whole, then plays it through the default
// audio output (PulseAudio or PipeWire) while the UI thread goes on.
//
// Threads: UI thread only. Playback needs the thread's event loop running, as it does in the
// dashboard; the sound itself is mixed by the audio server.
#pragma once

#include <QAudioFormat>
#include <QBuffer>
#include <QByteArray>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/exceptions.h"
#include "platform/platform.h"

class QAudioSink;

// A cue file or the audio output that cannot be opened.
class EMCIDeviceError : public Exception {
public:
    using Exception::Exception;
};

class QtSoundDevice : public SoundDevice {
public:
    // Larger files are refused rather than read: a cue is a short sound, and opening holds up the
    // UI thread for as long as the read takes.
    static constexpr int64_t maxFileBytes = 32 * 1024 * 1024;

    QtSoundDevice();
    ~QtSoundDevice() override;
    QtSoundDevice(const QtSoundDevice&) = delete;
    QtSoundDevice& operator=(const QtSoundDevice&) = delete;

    // Stops and releases the sound opened before, then reads `path` (a regular file holding
    // integer PCM WAV data) and prepares an output for its format. Returns once that is done;
    // throws EMCIDeviceError when the file or the output cannot be opened, leaving the device
    // closed.
    void open(const std::string& path) override;

    // Starts the opened sound from its beginning and returns at once. Does nothing when no sound
    // is open; an output that fails later only goes quiet.
    void play() override;

    // True while a started sound is still being handed to the audio server.
    bool isPlaying() const;

    // Length of the opened sound in microseconds; 0 when none is open.
    int64_t durationUs() const;

private:
    void close();

    std::unique_ptr<QAudioSink> sink_;
    QAudioFormat format_;
    QByteArray samples_;
    QBuffer source_;
};

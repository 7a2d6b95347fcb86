#include "sound/qt_sound_device.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QWaveDecoder>

QtSoundDevice::QtSoundDevice() = default;

QtSoundDevice::~QtSoundDevice()
{
    // Tearing the window down cuts off a cue still playing.
    close();
}

void QtSoundDevice::close()
{
    if (sink_) {
        sink_->stop();
        sink_.reset();
    }
    source_.close();
    samples_.clear();
    format_ = QAudioFormat();
}

void QtSoundDevice::open(const std::string& path)
{
    close();

    const QString name = QString::fromStdString(path);
    // Only a regular file: a pipe or a device under a cue's name would hold the UI thread forever.
    const QFileInfo info(name);
    if (!info.isFile())
        throw EMCIDeviceError("no sound file: " + path);
    if (info.size() > maxFileBytes)
        throw EMCIDeviceError("sound file too large: " + path);

    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        throw EMCIDeviceError("cannot read the sound file: " + path);
    QByteArray bytes = file.read(maxFileBytes + 1);
    if (bytes.size() > maxFileBytes)
        throw EMCIDeviceError("sound file too large: " + path);
    file.close();

    // The whole file is in memory, so the decoder parses the header inside open() and the
    // format is known (or the file refused) when it returns.
    QBuffer encoded(&bytes);
    encoded.open(QIODevice::ReadOnly);
    QWaveDecoder decoder(&encoded);
    if (!decoder.open(QIODevice::ReadOnly) || !decoder.audioFormat().isValid())
        throw EMCIDeviceError("not a playable sound: " + path);
    const QAudioFormat format = decoder.audioFormat();
    QByteArray samples = decoder.readAll();
    decoder.close();

    const QAudioDevice output = QMediaDevices::defaultAudioOutput();
    if (output.isNull() || !output.isFormatSupported(format))
        throw EMCIDeviceError("no audio output for the sound: " + path);

    format_ = format;
    samples_ = std::move(samples);
    source_.setBuffer(&samples_);
    sink_ = std::make_unique<QAudioSink>(output, format);
}

void QtSoundDevice::play()
{
    if (!sink_)
        return;
    sink_->stop();
    source_.close();
    if (!source_.open(QIODevice::ReadOnly))
        return;
    sink_->start(&source_);
}

bool QtSoundDevice::isPlaying() const
{
    return sink_ && sink_->state() == QAudio::ActiveState;
}

int64_t QtSoundDevice::durationUs() const
{
    return sink_ ? format_.durationForBytes(static_cast<qint32>(samples_.size())) : 0;
}

#include "sound/pulse_sound_device.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <pulse/pulseaudio.h>

#include "platform/first_paint.h"
#include "sound/sound_platform.h"
#include "sound/wave_file.h"

using SteadyClock = std::chrono::steady_clock;

// The most sound the server is asked to hold ahead of what it plays.
constexpr uint64_t maxBufferSeconds = 4;
// How long past its own length a cue the server took may take to play out before the server is
// taken to have stopped answering.
constexpr std::chrono::seconds playOutSlack{5};

namespace {

// The part of libpulse the engine uses, resolved from the library loaded at run time. Every call
// but mainloop_wakeup is made on the engine thread only.
struct PulseLibrary {
#define VARNOK_PULSE_CALLS(X)                                                                      \
    X(pa_mainloop_new) X(pa_mainloop_get_api) X(pa_mainloop_prepare) X(pa_mainloop_poll)           \
    X(pa_mainloop_dispatch) X(pa_mainloop_wakeup) X(pa_mainloop_free) X(pa_context_new)            \
    X(pa_context_connect) X(pa_context_get_state) X(pa_context_disconnect) X(pa_context_unref)     \
    X(pa_stream_new) X(pa_stream_connect_playback) X(pa_stream_get_state)                          \
    X(pa_stream_writable_size) X(pa_stream_write) X(pa_stream_drain) X(pa_stream_trigger) X(pa_stream_disconnect)        \
    X(pa_stream_unref) X(pa_operation_get_state) X(pa_operation_cancel) X(pa_operation_unref)      \
    X(pa_channel_map_init_auto) X(pa_channel_map_init_extend)
#define VARNOK_PULSE_MEMBER(name) decltype(&::name) name = nullptr;
    VARNOK_PULSE_CALLS(VARNOK_PULSE_MEMBER)
#undef VARNOK_PULSE_MEMBER

    // False when the library or one of its calls is missing: every cue is then silent.
    bool load()
    {
        std::string error;
        void* handle = loadLibrary("libpulse.so.0", error);
        if (!handle)
            return false;
        bool complete = true;
#define VARNOK_PULSE_RESOLVE(name)                                                                 \
    name = reinterpret_cast<decltype(&::name)>(librarySymbol(handle, #name));                      \
    complete = complete && name != nullptr;
        VARNOK_PULSE_CALLS(VARNOK_PULSE_RESOLVE)
#undef VARNOK_PULSE_RESOLVE
        // The handle stays open for the life of the process: the engine may still be running
        // when the device is gone.
        return complete;
    }
#undef VARNOK_PULSE_CALLS
};

pa_sample_format_t sampleFormat(WaveSound::Sample sample)
{
    switch (sample) {
    case WaveSound::Sample::U8:
        return PA_SAMPLE_U8;
    case WaveSound::Sample::S16LE:
        return PA_SAMPLE_S16LE;
    case WaveSound::Sample::S24LE:
        return PA_SAMPLE_S24LE;
    case WaveSound::Sample::S32LE:
        return PA_SAMPLE_S32LE;
    }
    return PA_SAMPLE_INVALID;
}

// The speakers of an extensible header's channel mask, bit by bit.
constexpr pa_channel_position_t maskPositions[] = {
    PA_CHANNEL_POSITION_FRONT_LEFT,     PA_CHANNEL_POSITION_FRONT_RIGHT,
    PA_CHANNEL_POSITION_FRONT_CENTER,   PA_CHANNEL_POSITION_LFE,
    PA_CHANNEL_POSITION_REAR_LEFT,      PA_CHANNEL_POSITION_REAR_RIGHT,
    PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    PA_CHANNEL_POSITION_REAR_CENTER,    PA_CHANNEL_POSITION_SIDE_LEFT,
    PA_CHANNEL_POSITION_SIDE_RIGHT,     PA_CHANNEL_POSITION_TOP_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_LEFT, PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, PA_CHANNEL_POSITION_TOP_REAR_LEFT,
    PA_CHANNEL_POSITION_TOP_REAR_CENTER, PA_CHANNEL_POSITION_TOP_REAR_RIGHT,
};

// The file's speaker positions when its mask names one for every channel; otherwise the usual
// WAV order for the channel count, and auxiliary channels past what that order names.
pa_channel_map channelMap(const PulseLibrary& pa, const WaveSound& sound)
{
    pa_channel_map map{};
    unsigned named = 0;
    for (unsigned bit = 0; bit < std::size(maskPositions); ++bit)
        named += (sound.channelMask >> bit) & 1;
    if (named == sound.channels) {
        map.channels = uint8_t(sound.channels);
        unsigned ch = 0;
        for (unsigned bit = 0; bit < std::size(maskPositions); ++bit)
            if ((sound.channelMask >> bit) & 1)
                map.map[ch++] = maskPositions[bit];
        return map;
    }
    if (!pa.pa_channel_map_init_auto(&map, sound.channels, PA_CHANNEL_MAP_WAVEEX))
        pa.pa_channel_map_init_extend(&map, sound.channels, PA_CHANNEL_MAP_WAVEEX);
    return map;
}

}  // namespace

// State shared by the UI thread and the engine thread; the engine thread holds it too, so it
// outlives a device whose engine is still winding down.
struct PulseSoundDevice::Engine {
    explicit Engine(std::chrono::milliseconds bound) : answerBound(bound) {}

    const std::chrono::milliseconds answerBound;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Guarded by mutex. The UI thread asks, the engine answers: the newest request wins.
    uint64_t requestSeq = 0;
    std::shared_ptr<const WaveSound> request;  // nullptr: silence
    CueOutcome outcome = CueOutcome::None;     // of request requestSeq
    bool quit = false;
    bool running = false;
    // Published by the engine once its main loop exists, so that a request can wake it.
    pa_mainloop* loop = nullptr;
    decltype(&::pa_mainloop_wakeup) wakeup = nullptr;

    // UI thread.
    void post(std::shared_ptr<const WaveSound> sound)
    {
        const std::lock_guard lock(mutex);
        ++requestSeq;
        request = std::move(sound);
        outcome = request ? CueOutcome::Waiting : CueOutcome::None;
        if (loop)
            wakeup(loop);
        changed.notify_all();
    }

    // Engine thread: records what became of request `seq`, unless a newer one replaced it.
    void report(uint64_t seq, CueOutcome what)
    {
        const std::lock_guard lock(mutex);
        if (seq == requestSeq) {
            outcome = what;
            changed.notify_all();
        }
    }

    void run();
};

namespace {

// One cue on its way to the server and through it. Engine thread.
class Session {
public:
    Session(PulseSoundDevice::Engine& engine, const PulseLibrary& pa, pa_mainloop* loop)
        : engine_(engine), pa_(pa), api_(pa.pa_mainloop_get_api(loop))
    {
    }

    ~Session()
    {
        cancelStream(CueOutcome::Cut);
        dropContext();
    }

    // A connection made ahead of the first cue, so that it sounds without the connecting.
    void warmUp() { ensureContext(); }

    void take(uint64_t seq, std::shared_ptr<const WaveSound> sound)
    {
        cancelStream(CueOutcome::Cut);
        // A connection that died while no cue was playing is not this cue's failure.
        if (context_ && !contextAlive())
            dropContext();
        seq_ = seq;
        sound_ = std::move(sound);
        if (sound_)
            deadline_ = SteadyClock::now() + engine_.answerBound;
    }

    // Moves the cue on as far as the server allows; returns the longest the main loop may sleep
    // before the next look (microseconds, -1 for no limit).
    int advance()
    {
        endCutStreams();
        if (context_ && !contextAlive()) {
            // The server went away or refused us: the next cue connects anew.
            cancelStream(CueOutcome::Silent);
            dropContext();
        }
        // One stream in the making at a time: a cue waits for the cut ones before it to be made
        // and ended, so that a burst of touches never piles up streams on the server (its limit
        // per sink would refuse the last cue, the one that counts).
        if (sound_ && !stream_ && cutStreams_.empty())
            startStream();
        if (stream_)
            feedStream();
        if (!sound_)
            return -1;
        const auto left = deadline_ - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) {
            // The server did not take the cue, or stopped playing it, in time: it is hung or
            // busy beyond use. The connection is dropped with the cue, so that a stale sound
            // cannot come out when it answers again, and the next cue starts from a new one.
            cancelStream(CueOutcome::Silent);
            dropContext();
            return -1;
        }
        return int(std::min<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1000,
                                     60'000'000));
    }

private:
    bool contextAlive() const
    {
        const pa_context_state_t state = pa_.pa_context_get_state(context_);
        return state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED;
    }

    bool ensureContext()
    {
        if (context_)
            return true;
        context_ = pa_.pa_context_new(api_, "varnok");
        if (!context_)
            return false;
        // No autospawn: starting the audio server is the system's business, not a cue's.
        if (pa_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            dropContext();
            return false;
        }
        return true;
    }

    void startStream()
    {
        if (!ensureContext()) {
            finish(CueOutcome::Silent);
            return;
        }
        if (pa_.pa_context_get_state(context_) != PA_CONTEXT_READY)
            return;  // still connecting: the deadline decides
        const pa_sample_spec layout{sampleFormat(sound_->sample), sound_->rate, uint8_t(sound_->channels)};
        const pa_channel_map map = channelMap(pa_, *sound_);
        stream_ = pa_.pa_stream_new(context_, "cue", &layout, &map);
        // The whole cue is in memory: the server is asked to take all of it at once (up to a few
        // seconds), so that a busy machine cannot starve the sound with late refills. The output's
        // latency stays the server's choice; a new stream starts at once all the same.
        const uint32_t none = uint32_t(-1);
        const uint64_t most = uint64_t(sound_->rate) * sound_->frameBytes() * maxBufferSeconds;
        const uint64_t target = std::max<uint64_t>(sound_->frameBytes(), std::min<uint64_t>(sound_->samples.size(), most));
        const pa_buffer_attr buffer{none, uint32_t(target), none, none, none};
        if (!stream_
            || pa_.pa_stream_connect_playback(stream_, nullptr, &buffer, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
            cancelStream(CueOutcome::Silent);
            dropContext();
            return;
        }
        written_ = 0;
    }

    void feedStream()
    {
        const pa_stream_state_t state = pa_.pa_stream_get_state(stream_);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            // The server refused the stream (too many on the sink, say): whatever this connection
            // may still hold there goes with it, and the next cue starts on a clean one.
            cancelStream(CueOutcome::Silent);
            dropContext();
            return;
        }
        if (state != PA_STREAM_READY)
            return;
        const std::string& samples = sound_->samples;
        const size_t frame = sound_->frameBytes();
        if (written_ < samples.size()) {
            size_t room = pa_.pa_stream_writable_size(stream_);
            if (room == size_t(-1)) {
                cancelStream(CueOutcome::Silent);
                return;
            }
            room -= room % frame;
            const size_t n = std::min(room, samples.size() - written_);
            if (n > 0) {
                if (pa_.pa_stream_write(stream_, samples.data() + written_, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                    cancelStream(CueOutcome::Silent);
                    return;
                }
                if (written_ == 0) {
                    // Start at once with what the server took, rather than waiting until its
                    // start threshold fills: a cue shorter than the threshold, or a server that
                    // asks for less than it, would otherwise never start.
                    if (pa_operation* start = pa_.pa_stream_trigger(stream_, nullptr, nullptr))
                        pa_.pa_operation_unref(start);
                    // Taken: from here the bound covers the sound's own length and the output's
                    // latency, which the server chooses (up to seconds, whatever was asked).
                    deadline_ = SteadyClock::now() + std::chrono::microseconds(sound_->durationUs()) + playOutSlack;
                    engine_.report(seq_, CueOutcome::Playing);
                }
                written_ += n;
            }
        }
        if (written_ == samples.size() && !drain_) {
            // Draining also starts a sound shorter than the server's start threshold.
            drain_ = pa_.pa_stream_drain(stream_, nullptr, nullptr);
            if (!drain_) {
                cancelStream(CueOutcome::Silent);
                return;
            }
        }
        if (drain_ && pa_.pa_operation_get_state(drain_) != PA_OPERATION_RUNNING) {
            const bool done = pa_.pa_operation_get_state(drain_) == PA_OPERATION_DONE;
            cancelStream(done ? CueOutcome::Finished : CueOutcome::Silent);
        }
    }

    // Ends the cue's stream (the server drops what it had not played yet) and reports `why`.
    void cancelStream(CueOutcome why)
    {
        if (drain_) {
            pa_.pa_operation_cancel(drain_);
            pa_.pa_operation_unref(drain_);
            drain_ = nullptr;
        }
        if (stream_) {
            if (pa_.pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
                // The server refuses to end a stream it is still creating ("bad state"), and the
                // stream it then makes would stay on the sink, silent, for the rest of the
                // connection: keep it until the server has made it, and end it then.
                cutStreams_.push_back(stream_);
            } else {
                pa_.pa_stream_disconnect(stream_);
                pa_.pa_stream_unref(stream_);
            }
            stream_ = nullptr;
        }
        if (sound_)
            finish(why);
    }

    // Ends the cut streams the server has made since the last look.
    void endCutStreams()
    {
        std::erase_if(cutStreams_, [&](pa_stream* stream) {
            const pa_stream_state_t state = pa_.pa_stream_get_state(stream);
            if (state == PA_STREAM_CREATING)
                return false;
            if (state == PA_STREAM_READY)
                pa_.pa_stream_disconnect(stream);
            pa_.pa_stream_unref(stream);
            return true;
        });
    }

    void finish(CueOutcome why)
    {
        engine_.report(seq_, why);
        sound_.reset();
    }

    void dropContext()
    {
        if (context_) {
            // The server ends every stream of a connection that goes, cut ones still being made too.
            pa_.pa_context_disconnect(context_);
            for (pa_stream* stream : cutStreams_)
                pa_.pa_stream_unref(stream);
            cutStreams_.clear();
            pa_.pa_context_unref(context_);
            context_ = nullptr;
        }
    }

    PulseSoundDevice::Engine& engine_;
    const PulseLibrary& pa_;
    pa_mainloop_api* api_;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::vector<pa_stream*> cutStreams_;  // cut while the server was still creating them
    pa_operation* drain_ = nullptr;
    uint64_t seq_ = 0;
    std::shared_ptr<const WaveSound> sound_;
    SteadyClock::time_point deadline_;
    size_t written_ = 0;
};

}  // namespace

void PulseSoundDevice::Engine::run()
{
    blockSignalsInThisThread();
    PulseLibrary pa;
    pa_mainloop* mainLoop = pa.load() ? pa.pa_mainloop_new() : nullptr;
    if (!mainLoop) {
        // No audio library: every cue is silent, and says so to whoever waits for it.
        std::unique_lock lock(mutex);
        for (;;) {
            if (outcome == CueOutcome::Waiting) {
                outcome = CueOutcome::Silent;
                changed.notify_all();
            }
            if (quit)
                break;
            changed.wait(lock);
        }
        running = false;
        changed.notify_all();
        return;
    }
    {
        const std::lock_guard lock(mutex);
        loop = mainLoop;
        wakeup = pa.pa_mainloop_wakeup;
    }
    {
        Session session(*this, pa, mainLoop);
        session.warmUp();
        uint64_t taken = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                if (quit)
                    break;
                if (requestSeq != taken) {
                    taken = requestSeq;
                    std::shared_ptr<const WaveSound> sound = request;
                    lock.unlock();
                    session.take(taken, std::move(sound));
                }
            }
            const int timeout = session.advance();
            if (pa.pa_mainloop_prepare(mainLoop, timeout) < 0)
                break;
            {
                // Preparing empties the main loop's wake-up pipe: a request posted since the look
                // above would otherwise wait for the next event on its own.
                const std::lock_guard lock(mutex);
                if (quit || requestSeq != taken)
                    pa.pa_mainloop_wakeup(mainLoop);
            }
            if (pa.pa_mainloop_poll(mainLoop) < 0 || pa.pa_mainloop_dispatch(mainLoop) < 0)
                break;
        }
        // Leaving the session cuts off a cue still playing and closes the connection.
    }
    const std::lock_guard lock(mutex);
    loop = nullptr;
    pa.pa_mainloop_free(mainLoop);
    running = false;
    changed.notify_all();
}

PulseSoundDevice::PulseSoundDevice(Start start, std::chrono::milliseconds answerBound)
    : engine_(std::make_shared<Engine>(answerBound)), enabled_(start == Start::AtFirstCue)
{
}

PulseSoundDevice::~PulseSoundDevice()
{
    std::unique_lock lock(engine_->mutex);
    engine_->quit = true;
    if (engine_->loop)
        engine_->wakeup(engine_->loop);
    engine_->changed.notify_all();
    // The engine cuts off the cue and disconnects at once; should it be stuck (loading the
    // library from a hung disk, say), the process does not wait for it: it owns what it uses.
    engine_->changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return !engine_->running; });
}

void PulseSoundDevice::open(const std::string& path)
{
    // Opening closes the sound opened before, which stops it if it is still playing.
    opened_.reset();
    post(nullptr);
    std::optional<WaveSound> sound = parseWave(readCueFile(path, maxFileBytes));
    if (!sound)
        throw EMCIDeviceError("not a playable sound: " + path);
    // What the server can take at all; the rest it decides when the cue plays.
    if (sound->channels > PA_CHANNELS_MAX || sound->rate > PA_RATE_MAX)
        throw EMCIDeviceError("not a playable sound: " + path);
    opened_ = std::make_shared<const WaveSound>(std::move(*sound));
}

void PulseSoundDevice::play()
{
    if (!opened_)
        return;
    post(opened_);
}

void PulseSoundDevice::post(std::shared_ptr<const WaveSound> sound)
{
    const bool cue = sound != nullptr;
    engine_->post(std::move(sound));
    // A stop needs no engine: before the first cue nothing can be sounding.
    if (cue && enabled_)
        startEngine();
}

void PulseSoundDevice::startEngine()
{
    if (engineStarted_)
        return;
    engineStarted_ = true;
    {
        const std::lock_guard lock(engine_->mutex);
        engine_->running = true;
    }
    try {
        std::thread([engine = engine_] { engine->run(); }).detach();
    } catch (...) {
        // No thread for sound: every cue stays silent.
        const std::lock_guard lock(engine_->mutex);
        engine_->running = false;
        engine_->outcome = engine_->outcome == CueOutcome::Waiting ? CueOutcome::Silent : engine_->outcome;
        engine_->changed.notify_all();
    }
}

void PulseSoundDevice::enable()
{
    if (enabled_)
        return;
    enabled_ = true;
    startEngine();
}

void PulseSoundDevice::enableAfterFirstPaint(QWidget& window)
{
    afterFirstPaint(window, [this] { enable(); });
}

CueOutcome PulseSoundDevice::outcome() const
{
    const std::lock_guard lock(engine_->mutex);
    return engine_->outcome;
}

CueOutcome PulseSoundDevice::waitForOutcome(std::chrono::milliseconds bound) const
{
    std::unique_lock lock(engine_->mutex);
    engine_->changed.wait_for(lock, bound, [&] {
        return engine_->outcome != CueOutcome::Waiting && engine_->outcome != CueOutcome::Playing;
    });
    return engine_->outcome;
}

int64_t PulseSoundDevice::durationUs() const
{
    return opened_ ? opened_->durationUs() : 0;
}

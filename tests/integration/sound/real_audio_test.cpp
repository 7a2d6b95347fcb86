// Cue sounds through the real sound device into a real audio server: a PulseAudio server with a
// null sink, whose monitor parecord records. The server, the recorder and the player run as
// separate processes, as root and as an unprivileged user.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody = 65534;
const QString sinkName = "cue_sink";

// Runs a command, optionally as the unprivileged user, with the environment given.
QStringList asUser(bool unprivileged, const QStringList& command)
{
    if (!unprivileged)
        return command;
    return QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       "--inh-caps=-all", "--bounding-set=-all"}
           + command;
}

void chownTree(const QString& path, uid_t uid)
{
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), uid, uid), 0) << path.toStdString();
}

// 16-bit samples of a recorded WAV file, first channel only.
struct Recording {
    int rate = 0;
    std::vector<int16_t> samples;
};

std::optional<Recording> readRecording(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return std::nullopt;
    auto u16 = [&](qsizetype at) { return quint16(uchar(bytes[at]) | uchar(bytes[at + 1]) << 8); };
    auto u32 = [&](qsizetype at) { return quint32(u16(at)) | quint32(u16(at + 2)) << 16; };
    Recording rec;
    int channels = 0, bits = 0;
    for (qsizetype at = 12; at + 8 <= bytes.size();) {
        const QByteArray id = bytes.mid(at, 4);
        qsizetype size = u32(at + 4);
        const qsizetype body = at + 8;
        if (id == "fmt ") {
            channels = u16(body + 2);
            rec.rate = int(u32(body + 4));
            bits = u16(body + 14);
        } else if (id == "data") {
            // A recorder stopped by a signal may leave the size unset: take what is there.
            if (size == 0 || body + size > bytes.size())
                size = bytes.size() - body;
            if (channels <= 0 || bits != 16)
                return std::nullopt;
            const qsizetype frame = 2 * channels;
            for (qsizetype p = body; p + frame <= body + size; p += frame)
                rec.samples.push_back(int16_t(u16(p)));
            return rec;
        }
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

// What a recording holds: the span from the first to the last 10 ms window whose peak stands
// clearly above silence, and the RMS level inside that span.
struct Heard {
    double seconds = 0;
    double rms = 0;
    double loudSeconds = 0;  // the 10 ms windows above silence, added up
    double from = 0, to = 0;  // where the span lies in the recording (seconds from its start)
    double recorded = 0;      // the recording's whole length
};

// For a failure message: where the sound lies in the recording.
std::string describe(const Heard& heard)
{
    char text[160];
    std::snprintf(text, sizeof text, "heard %.3f s (%.3f s loud) at %.3f..%.3f s of a %.3f s recording",
                  heard.seconds, heard.loudSeconds, heard.from, heard.to, heard.recorded);
    return text;
}

Heard analyse(const Recording& rec)
{
    const size_t window = size_t(rec.rate / 100);
    long first = -1, last = -1;
    Heard heard;
    heard.recorded = rec.rate > 0 ? double(rec.samples.size()) / rec.rate : 0;
    for (size_t w = 0; window > 0 && (w + 1) * window <= rec.samples.size(); ++w) {
        int peak = 0;
        for (size_t i = w * window; i < (w + 1) * window; ++i)
            peak = std::max(peak, std::abs(int(rec.samples[i])));
        if (peak > 1000) {
            heard.loudSeconds += 0.01;
            if (first < 0)
                first = long(w);
            last = long(w);
        }
    }
    if (first < 0)
        return heard;
    double sum = 0;
    const size_t from = size_t(first) * window, to = size_t(last + 1) * window;
    for (size_t i = from; i < to; ++i)
        sum += double(rec.samples[i]) * rec.samples[i];
    heard.seconds = double(to - from) / rec.rate;
    heard.from = double(from) / rec.rate;
    heard.to = double(to) / rec.rate;
    heard.rms = std::sqrt(sum / double(to - from)) / 32768.0;
    return heard;
}

class RealAudioTest : public ::testing::TestWithParam<bool> {
protected:
    bool unprivileged() const { return GetParam(); }

    void SetUp() override
    {
        if (unprivileged() && ::geteuid() != 0)
            GTEST_SKIP() << "switching to the unprivileged user needs root";
        ASSERT_TRUE(temp.isValid());
        home = temp.filePath("home");
        runtime = temp.filePath("run");
        cues = temp.filePath("cues");
        for (const QString& dir : {home, runtime, cues})
            ASSERT_TRUE(QDir().mkpath(dir));
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (unprivileged()) {
            chownTree(temp.path(), nobody);
            chownTree(home, nobody);
            chownTree(runtime, nobody);
        }
        socket = runtime + "/pulse/native";

        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("PULSE_SERVER", "unix:" + socket);
        env.remove("DBUS_SESSION_BUS_ADDRESS");

        startServer();
    }

    void TearDown() override
    {
        stopRecorder();
        stopServer();
    }

    void startServer()
    {
        ASSERT_EQ(run(asUser(unprivileged(),
                             {"pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1",
                              "--system=false", "--use-pid-file=yes", "--log-target=stderr",
                              "--load=module-null-sink sink_name=" + sinkName,
                              "--load=module-native-protocol-unix"})),
                  0);
        serverStarted = true;
        ASSERT_TRUE(QTest::qWaitFor([&] { return run({"pactl", "info"}) == 0; }, 10000))
            << "the audio server did not answer";
    }

    // The daemon left its pid in the runtime folder.
    pid_t serverPid()
    {
        QFile pidFile(runtime + "/pulse/pid");
        if (!pidFile.open(QIODevice::ReadOnly))
            return 0;
        const pid_t pid = pid_t(pidFile.readAll().trimmed().toLong());
        return pid > 1 ? pid : 0;
    }

    // Ends the server and waits until it is gone.
    void stopServer()
    {
        if (!serverStarted)
            return;
        const pid_t pid = serverPid();
        if (pid) {
            ::kill(pid, SIGCONT);  // a stopped server ends only once it runs again
            if (::kill(pid, SIGTERM) == 0) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(pid, 0) != 0; }, 10000));
            }
        }
        serverStarted = false;
    }

    int run(const QStringList& command, QByteArray* output = nullptr)
    {
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(command.front(), command.mid(1));
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        if (output)
            *output = process.readAll();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    void startRecorder()
    {
        // A new file each time: the one before is full of sound, and on a busy machine the
        // recorder may take seconds before it replaces it, so waiting for "the file grows" would
        // see the old one, and the cue would play before recording began.
        recording = temp.filePath(QString("recording-%1.wav").arg(++recordings));
        ASSERT_FALSE(QFileInfo::exists(recording));
        recorder.setProcessEnvironment(env);
        const QStringList command = asUser(
            unprivileged(), {"parecord", "--device=" + sinkName + ".monitor", "--latency-msec=20",
                             "--file-format=wav", "--format=s16le", recording});
        recorder.start(command.front(), command.mid(1));
        ASSERT_TRUE(recorder.waitForStarted(10000));
        recordingClock.start();
        // The monitor delivers silence all the time; once the file grows, recording has begun.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(recording).size() > 4096; }, 10000))
            << "nothing recorded from the sink's monitor";
    }

    void stopRecorder()
    {
        if (recorder.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(recorder.processId()), SIGINT);
        if (!recorder.waitForFinished(10000)) {
            recorder.kill();
            recorder.waitForFinished();
        }
    }

    // Plays the cues through the probe as the test's user; returns its exit status and output.
    int play(const QStringList& cueNumbers, QByteArray& output)
    {
        return run(asUser(unprivileged(), QStringList{VARNOK_CUE_PROBE, cues} + cueNumbers), &output);
    }

    Heard record(const QStringList& cueNumbers, int expectedStatus)
    {
        startRecorder();
        QByteArray output;
        EXPECT_EQ(play(cueNumbers, output), expectedStatus);
        EXPECT_TRUE(output.isEmpty()) << output.toStdString();
        std::printf("probe ended %.3f s after the recorder started; file then %lld bytes\n",
                    recordingClock.elapsed() / 1000.0, QFileInfo(recording).size());
        return finishRecording();
    }

    // Stops the recorder after a little more silence, so that the recording holds everything
    // that sounded, and says what it holds.
    Heard finishRecording()
    {
        const qint64 size = QFileInfo(recording).size();
        EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo(recording).size() > size + 16384; }, 10000));
        stopRecorder();
        const std::optional<Recording> rec = readRecording(recording);
        EXPECT_TRUE(rec.has_value());
        return rec ? analyse(*rec) : Heard{};
    }

    // The probe in its line mode, kept running across what the test does to the server: it
    // reports when each cue call returned and what became of the cue.
    class LiveProbe {
    public:
        LiveProbe(RealAudioTest& test)
        {
            process.setProcessEnvironment(test.env);
            const QStringList command = asUser(test.unprivileged(), {VARNOK_CUE_PROBE, test.cues, "-"});
            process.start(command.front(), command.mid(1));
            started = process.waitForStarted(10000);
        }

        ~LiveProbe()
        {
            process.closeWriteChannel();
            if (!process.waitForFinished(20000)) {
                process.kill();
                process.waitForFinished();
            }
            EXPECT_TRUE(process.readAllStandardError().isEmpty());
        }

        void send(int cue) { send(QByteArray::number(cue)); }
        void send(const QByteArray& line) { process.write(line + "\n"); }

        // The next line the probe prints, waited for at most `boundMs`; empty when none came.
        QString nextLine(int boundMs)
        {
            QElapsedTimer waited;
            waited.start();
            while (!process.canReadLine()) {
                const qint64 left = boundMs - waited.elapsed();
                if (left <= 0 || !process.waitForReadyRead(int(left)))
                    return process.canReadLine() ? QString::fromUtf8(process.readLine()).trimmed() : QString();
            }
            return QString::fromUtf8(process.readLine()).trimmed();
        }

        // Plays `cue`; checks that the call came back within `returnBoundMs` and returns what became
        // of the cue.
        QString cue(int cue, int returnBoundMs = 20000)
        {
            send(cue);
            const QString returned = nextLine(returnBoundMs);
            EXPECT_EQ(returned, QString("returned %1").arg(cue)) << "the cue call held its caller";
            if (returned.isEmpty())
                return {};
            const QString outcome = nextLine(20000);
            const QString prefix = QString("outcome %1 ").arg(cue);
            EXPECT_TRUE(outcome.startsWith(prefix)) << outcome.toStdString();
            return outcome.mid(prefix.size());
        }

        QProcess process;
        bool started = false;
    };

    // The streams the server holds for its clients on any sink; -1 when it does not answer.
    int sinkInputs()
    {
        QByteArray output;
        if (run({"pactl", "list", "short", "sink-inputs"}, &output) != 0)
            return -1;
        return int(output.trimmed().isEmpty() ? 0 : output.trimmed().count('\n') + 1);
    }

    // Sink inputs left once the cues are over: the count after it has had a few seconds to drop to
    // none (the dashboard ends a cut stream as soon as the server has made it).
    int sinkInputsLeft()
    {
        QTest::qWaitFor([&] { return sinkInputs() == 0; }, 5000);
        return sinkInputs();
    }

    void makeCues()
    {
        ASSERT_EQ(run({VARNOK_MAKE_CUES, cues}), 0);
        if (unprivileged())
            for (const QString& name : QDir(cues).entryList(QDir::Files))
                chownTree(cues + "/" + name, nobody);
    }

    QTemporaryDir temp;
    QString home, runtime, cues, socket, recording;
    int recordings = 0;
    QProcessEnvironment env;
    QProcess recorder;
    QElapsedTimer recordingClock;
    bool serverStarted = false;
};

TEST_P(RealAudioTest, WelcomeCueSoundsForTheLengthOfItsFile)
{
    makeCues();
    const Heard heard = record({"2"}, 0);
    // Welcome.wav lasts 0.6 s, its last 50 ms fading out.
    EXPECT_GT(heard.rms, 0.1);
    EXPECT_GT(heard.seconds, 0.45);
    EXPECT_LT(heard.seconds, 0.75);
    std::printf("welcome cue heard for %.3f s at RMS %.3f\n", heard.seconds, heard.rms);
}

TEST_P(RealAudioTest, NextCueCutsOffThePlayingOne)
{
    makeCues();
    // The key click (0.08 s) follows at once: the welcome chime must not sound out its 0.6 s.
    const Heard heard = record({"2", "3"}, 0);
    EXPECT_GT(heard.rms, 0.05);
    EXPECT_LT(heard.seconds, 0.3);
    std::printf("welcome then key heard for %.3f s\n", heard.seconds);
}

TEST_P(RealAudioTest, MissingCueFileIsSilentWithoutAMessage)
{
    const Heard heard = record({"2"}, 3);
    EXPECT_EQ(heard.seconds, 0.0);
}

TEST_P(RealAudioTest, FileThatIsNotASoundIsSilentWithoutAMessage)
{
    QFile bad(cues + "/Welcome.wav");
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("RIFF....WAVEthis is no sound at all");
    bad.close();
    if (unprivileged())
        chownTree(bad.fileName(), nobody);
    const Heard heard = record({"2"}, 3);
    EXPECT_EQ(heard.seconds, 0.0);
}

TEST_P(RealAudioTest, UnreadableCueFilePlaysOnlyForWhoMayReadIt)
{
    makeCues();
    const QByteArray welcome = QFile::encodeName(cues + "/Welcome.wav");
    ASSERT_EQ(::chown(welcome.constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(welcome.constData(), 0600), 0);
    const Heard heard = record({"2"}, unprivileged() ? 3 : 0);
    if (unprivileged())
        EXPECT_EQ(heard.seconds, 0.0);
    else
        EXPECT_GT(heard.seconds, 0.45);
}

// The cue call never waits for the audio server: with the server stopped (SIGSTOP) it returns as
// soon as the file is read, the cue is silent, and it does not come out later when the server runs
// again; the next cue is heard.
TEST_P(RealAudioTest, StoppedServerHoldsNoCueCallAndPlaysNothingStale)
{
    makeCues();
    startRecorder();
    LiveProbe probe(*this);
    ASSERT_TRUE(probe.started);
    EXPECT_EQ(probe.cue(3), "finished");
    const pid_t server = serverPid();
    ASSERT_NE(server, 0);
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    // A cue call that waited for the server would not come back while it is stopped.
    EXPECT_EQ(probe.cue(2, 5000), "silent");
    EXPECT_EQ(probe.cue(1, 5000), "silent");
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    EXPECT_EQ(probe.cue(3), "finished");
    const Heard heard = finishRecording();
    // Two key clicks (0.08 s each), and neither the 0.6 s chime nor the 0.25 s sweep after the
    // resume.
    EXPECT_GT(heard.loudSeconds, 0.1);
    EXPECT_LT(heard.loudSeconds, 0.3);
    std::printf("sound heard for %.3f s around the stop\n", heard.loudSeconds);
}

// A cue cut while the server is still making its stream (cut by the next touch during a brief
// server stall, or by fast touches) must not leave that stream on the sink: once the cues are over
// the dashboard holds none. Left there, each is a silent stream for the rest of the connection:
// the output never rests, and at the server's limit per sink no cue is heard any more.
TEST_P(RealAudioTest, CutCuesLeaveNoStreamOnTheServer)
{
    makeCues();
    LiveProbe probe(*this);
    ASSERT_TRUE(probe.started);
    EXPECT_EQ(probe.cue(3), "finished");
    const pid_t server = serverPid();
    ASSERT_NE(server, 0);
    for (int stall = 0; stall < 5; ++stall) {
        // Two touches 50 ms apart while the server stands still for a quarter of a second.
        ASSERT_EQ(::kill(server, SIGSTOP), 0);
        probe.send("burst 3 2 50");
        EXPECT_EQ(probe.nextLine(5000).toStdString(), "returned 3");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_EQ(::kill(server, SIGCONT), 0);
        EXPECT_EQ(probe.nextLine(20000).toStdString(), "outcome 3 finished");
    }
    const int afterStalls = sinkInputsLeft();
    // A key click every millisecond, a thousand times: many are cut while being made.
    probe.send("burst 3 1000 1");
    EXPECT_EQ(probe.nextLine(20000).toStdString(), "returned 3");
    EXPECT_EQ(probe.nextLine(20000).toStdString(), "outcome 3 finished");
    const int afterRapidCues = sinkInputsLeft();
    std::printf("sink inputs left: %d after 5 stalls, %d after 1000 rapid cues\n", afterStalls, afterRapidCues);
    EXPECT_EQ(afterStalls, 0);
    EXPECT_EQ(afterRapidCues, 0);
}

// A dashboard started before the audio server (boot order) hears the server once it is up; a
// server that goes away and comes back is found again. The cue while there is none is silent.
TEST_P(RealAudioTest, ServerStartedLateOrRestartedIsFoundByTheNextCue)
{
    makeCues();
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "restarted" : "started late");
        if (!restarted)
            stopServer();
        LiveProbe probe(*this);
        ASSERT_TRUE(probe.started);
        if (restarted) {
            EXPECT_EQ(probe.cue(3), "finished");
            stopServer();
        }
        EXPECT_EQ(probe.cue(3), "silent");
        startServer();
        startRecorder();
        EXPECT_EQ(probe.cue(2), "finished");
        const Heard heard = finishRecording();
        EXPECT_GT(heard.rms, 0.1);
        EXPECT_GT(heard.seconds, 0.45);
    }
}

// Integer PCM in the extensible header (what sox and many editors write for 24-bit sound or more
// than two channels, and some for any file) plays like the plain header; so do 8 and 32 bits.
TEST_P(RealAudioTest, IntegerPcmOfEveryHeaderAndSizePlays)
{
    makeCues();
    const QString welcome = cues + "/Welcome.wav";
    const QString raw = temp.filePath("welcome.raw");
    ASSERT_EQ(run({"sox", welcome, "-t", "raw", raw}), 0);
    QFile rawFile(raw);
    ASSERT_TRUE(rawFile.open(QIODevice::ReadOnly));
    const QByteArray samples = rawFile.readAll();

    // 16-bit mono in the extensible header, written here byte by byte (sox keeps the plain one).
    auto le = [](quint32 v, int n) {
        QByteArray b;
        for (int i = 0; i < n; ++i)
            b += char((v >> (8 * i)) & 0xFF);
        return b;
    };
    QByteArray fmt = le(0xFFFE, 2) + le(1, 2) + le(44100, 4) + le(88200, 4) + le(2, 2) + le(16, 2) + le(22, 2)
                     + le(16, 2) + le(0x4, 4) + le(1, 2) + QByteArray("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    const QByteArray body = "WAVE" + QByteArray("fmt ") + le(quint32(fmt.size()), 4) + fmt + "data" + le(quint32(samples.size()), 4) + samples;
    const QByteArray extensible16 = "RIFF" + le(quint32(body.size()), 4) + body;

    struct Case {
        const char* name;
        QStringList soxOptions;  // empty: the hand-written extensible file
    };
    const Case cases[] = {
        {"16-bit mono, extensible header", {}},
        {"24-bit, three channels, extensible header", {"-b", "24", "-c", "3"}},
        {"8-bit mono, plain header", {"-b", "8"}},
        {"32-bit stereo, extensible header", {"-b", "32", "-c", "2"}},
    };
    const QString original = temp.filePath("original.wav");
    ASSERT_TRUE(QFile::copy(welcome, original));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(welcome);
        if (c.soxOptions.isEmpty()) {
            QFile out(welcome);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(extensible16);
        } else {
            ASSERT_EQ(run(QStringList{"sox", original} + c.soxOptions + QStringList{welcome}), 0);
        }
        if (unprivileged())
            chownTree(welcome, nobody);
        const Heard heard = record({"2"}, 0);
        // Silence on both sides: the recording holds the whole cue, so its length is the cue's.
        EXPECT_GT(heard.from, 0.0) << "recording began after the cue: " << describe(heard);
        EXPECT_LT(heard.to, heard.recorded) << describe(heard);
        EXPECT_GT(heard.rms, 0.1) << describe(heard);
        EXPECT_GT(heard.seconds, 0.45) << describe(heard);
        EXPECT_LT(heard.seconds, 0.75) << describe(heard);
        std::printf("%s: %s\n", c.name, describe(heard).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Users, RealAudioTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unprivileged" : "Root"; });

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

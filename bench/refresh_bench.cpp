// One display tick on the real window (offscreen): the store read, every conversion and every
// label text set, with figures that change on each tick as they do while driving.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <QApplication>

#include "acquisition/measurement_store.h"
#include "acquisition/monitor_thread.h"
#include "acquisition/system_clock.h"
#include "dashboard/form1.h"
#include "platform/platform.h"
#include "text/number_format.h"

namespace {

// Returning nullptr here leaves the inherited openExplained to fill in its general words, so the
// form gets an ordinary refusal and no real port is touched.
struct NoDevice : LineDeviceOpener {
    std::unique_ptr<LineDevice> open(const std::string&) override { return nullptr; }
};
struct NoDialogs : Dialogs {
    void showMessage(const std::string&, const std::string&, MessageIcon) override {}
};
struct NoLauncher : ToolLauncher {
    bool launch(const std::string&) override { return false; }
};
struct NoSound : SoundDevice {
    void open(const std::string&) override {}
    void play() override {}
};
// endProcess is declared noreturn and so must not come back; aborting makes an unexpected call end
// the benchmark at once instead of skewing it.
struct NoEnd : ProcessEnd {
    [[noreturn]] void endProcess() override { std::abort(); }
};

void BM_Timer1Timer(benchmark::State& state)
{
    const auto dir = std::filesystem::temp_directory_path() / "varnok-refresh-bench";
    std::filesystem::create_directories(dir);
    const auto ini = dir / "VARNOK.ini";
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before the form is given its path.
    std::ofstream(ini) << "[const]\nport=none\nk_rashod=0.02455\nk_dist=0.39174208\n[data]\ndist=123456\n"
                          "rashod=9.87\ntim=402.5\nimpuls_speed=315149\n";

    MeasurementStore store;
    TMyThread thread;
    NoDialogs dialogs;
    NoEnd end;
    NoLauncher launcher;
    NoSound sound;
    TForm1 form(FormServices{store, std::make_shared<SystemClock>(), std::make_shared<NoDevice>(), thread, dialogs, end,
                             launcher, sound, dir.string(), ini.string(), {}});
    form.FormCreate();
    form.show();
    // Handles the events that showing the window queued, so that they are not charged to the first
    // timed tick.
    QApplication::processEvents();

    // Read after FormCreate, so the count goes on from whatever the store holds by then.
    int32_t pulses = store.speedPulseTotal.load();
    for (auto _ : state) {
        // What the monitor thread would have done since the last tick.
        pulses += 3;
        store.speedPulseTotal.store(pulses);
        // The same metres per pulse as k_dist in the ini: three more pulses add about 1.175 m each
        // tick.
        store.distanceMetres.store(static_cast<float>(pulses) * 0.39174208f);
        // The remainders keep the figures moving within bounds: speed 0 to 139, rpm 800 to 5799,
        // flow 0 to 2.99.
        store.speedKmh.store(pulses % 140);
        store.injectorPulseCount.increment();
        store.engineRpm.store(static_cast<float>(800 + pulses % 5000));
        store.fuelFlowLpm.store(0.01f * static_cast<float>(pulses % 300));
        store.fuelLitres.accumulate(0.00037);
        store.injectorSecondsTotal.store(store.injectorSecondsTotal.load() + 0.0021);
        form.Timer1Timer();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Timer1Timer)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    // Must come before QApplication, which picks its platform plugin when constructed; the final 0
    // keeps a value already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    setCurrentRegionalSettings(RegionalSettings{});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// A dashboard window on the offscreen platform with fake platform services and a real settings
// file in a private drive root.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "../../support/fake_platform.h"
#include "../../support/temp_files.h"
#include "../../unit/acquisition/fake_clock.h"
#include "../../unit/acquisition/scripted_line_device.h"
#include "../../unit/sound/fake_sound_device.h"
#include "acquisition/measurement_store.h"
#include "acquisition/monitor_thread.h"
#include "app/error_report.h"
#include "dashboard/form1.h"
#include "dashboard/hold_action.h"
#include "platform/exceptions.h"
#include "platform/platform.h"

namespace formtest {

using testfiles::TempDir;
using testfiles::readFile;
using testfiles::writeFile;

using testfakes::FakeDialogs;
using testfakes::FakeProcessEnd;

// Records the programs it was asked to start; `onLaunch`, when set, runs at each start (the exit
// starts the day tone tool between its save and its trip-log row).
class RecordingLauncher : public ToolLauncher {
public:
    bool launch(const std::string& path) override
    {
        launched.push_back(path);
        if (onLaunch)
            onLaunch();
        return true;
    }
    std::vector<std::string> launched;
    std::function<void()> onLaunch;
};

// Gives the monitor one status read and waits (bounded) until it has applied it in full, i.e. is
// back in its wait.
inline bool applyLines(LineScript& script, uint32_t status)
{
    std::unique_lock lock(script.mutex);
    const int waitsBefore = script.waits;
    script.steps.push_back({status, std::nullopt});
    script.changed.notify_all();
    return script.changed.wait_for(lock, std::chrono::seconds(5), [&] { return script.waits > waitsBefore; });
}

inline const std::string kFullSettings =
    "[const]\r\nport=/dev/varnok-test-port\r\nk_rashod=0.02455\r\nk_dist=0.39174208\r\n"
    "[data]\r\ndist=1500\r\nrashod=2.5\r\ntim=101.75\r\nimpuls_speed=3829\r\nGamma=1\r\n"
    "t_day=08:00:00\r\nt_night=17:00:00\r\n";

class FormTest : public ::testing::Test {
protected:
    // Builds the window over a settings file with `ini` (none when nullptr) and runs FormCreate the
    // way start-up does: an escaping error goes to the report, then the window is shown and
    // waited for until its first frame and the screens built after it are there.
    // `beforeCreate` runs between the window's construction and FormCreate.
    void start(const char* ini = kFullSettings.c_str(), bool show = true,
               const std::function<void()>& beforeCreate = {})
    {
        if (ini)
            writeFile(settingsPath(), ini);
        clock->date = startDate;
        form = std::make_unique<TForm1>(FormServices{
            .store = store,
            .clock = clock,
            .opener = opener,
            .monitorThread = *thread,
            .dialogs = dialogs,
            .processEnd = processEnd,
            .launcher = launcher,
            .sound = sound,
            .driveRoot = dir.path(),
            .settingsPath = settingsPath(),
            .reportError = [this](std::exception_ptr e) { reported.push_back(errorMessage(e)); },
        });
        // The design's own screen: the offscreen platform's is 800 x 800, which the window would fill.
        form->fitToScreen(QRect(0, 0, TForm1::kClientWidth, TForm1::kClientHeight));
        if (beforeCreate)
            beforeCreate();
        try {
            form->FormCreate();
        } catch (const ProcessEndRequested&) {
            ended = true;
            return;
        } catch (...) {
            reported.push_back(errorMessage(std::current_exception()));
        }
        if (show) {
            form->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
            ASSERT_TRUE(QTest::qWaitFor([this] { return form->findChild<QWidget*>("StringGrid1") != nullptr; }));
        }
    }

    std::string settingsPath() const { return dir.file("VARNOK.ini"); }

    template <typename T = QWidget>
    T* child(const char* name) const
    {
        T* widget = form->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    std::string text(const char* label) const { return child<QLabel>(label)->text().toStdString(); }

    bool visible(const char* name) const { return child(name)->isVisible(); }

    // A left click at a point of the window, delivered to whatever control lies there.
    void touch(QPoint windowPoint)
    {
        QWidget* target = form->childAt(windowPoint);
        if (!target)
            target = form.get();
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(form.get(), windowPoint));
    }

    // A press held on the control at a window point until its hold acts (bounded), then let go, as
    // a driver holds reset-all, a RESET button or the exit. False when the hold never acted.
    bool hold(QPoint windowPoint)
    {
        QWidget* target = form->childAt(windowPoint);
        HoldAction* action = target ? target->findChild<HoldAction*>() : nullptr;
        EXPECT_NE(action, nullptr) << "no hold at " << windowPoint.x() << "," << windowPoint.y();
        if (!action)
            return false;
        const QPoint at = target->mapFrom(form.get(), windowPoint);
        QSignalSpy held(action, &HoldAction::held);
        QTest::mousePress(target, Qt::LeftButton, {}, at);
        const bool acted = held.count() > 0 || held.wait(5000);
        QTest::mouseRelease(target, Qt::LeftButton, {}, at);
        return acted;
    }

    bool hold(const char* control) { return hold(child(control)->mapTo(form.get(), QPoint(10, 10))); }

    TempDir dir;
    MeasurementStore store;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ScriptedOpener> opener = std::make_shared<ScriptedOpener>();
    // A thread of the test's own: the process-wide one must stay untouched between tests.
    std::unique_ptr<TMyThread> thread = std::make_unique<TMyThread>();
    FakeDialogs dialogs;
    FakeProcessEnd processEnd;
    RecordingLauncher launcher;
    FakeSoundDevice sound;
    std::vector<std::string> reported;
    bool ended = false;
    double startDate = 46371.5;  // 15 December 2026, noon
    std::unique_ptr<TForm1> form;
};

}  // namespace formtest

// Space held on a focused RESET button, with the keyboard as the X server drives it: a held key
// repeats, 660 ms after its press and then 25 times a second, each repeat a release and a press
// that carry the same server time. The toolkit marks a pair as a repeat only when it finds the
// press already waiting behind the release; when the press comes a moment later (as it often did
// from the X server the dashboard's Xvfb tests run on) the pair reaches the window unmarked.
// Either way the repeats are one press held on, and the hold ends when the key comes up wherever
// it lands, or the focus or the window goes away under it.
#include "form_fixture.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPushButton>
#include <QWindow>

namespace formtest {
namespace {

// Key events as the window system hands them to the toolkit's window: each carries the server's
// time in milliseconds (a server that has been up a while), and goes to whichever control holds
// the keyboard focus in that window.
class ServerKeyboard {
public:
    void send(QWindow* window, QEvent::Type type, Qt::Key key, bool markedRepeat, quint64 time)
    {
        const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QString();
        QKeyEvent event(type, key, Qt::NoModifier, text, markedRepeat);
        event.setTimestamp(time);
        QCoreApplication::sendEvent(window, &event);
    }
    quint64 now() const { return kServerUp + static_cast<quint64>(since_.elapsed()); }
    qint64 elapsed() const { return since_.elapsed(); }
    void start() { since_.start(); }

private:
    static constexpr quint64 kServerUp = 884'809;
    QElapsedTimer since_;
};

// Which repeats the toolkit marks: every one, none, or every other one.
enum class Marked { All, None, Alternate };

class HeldSpace : public FormTest {
public:  // the cases' scripts below play on it
    // A fresh window on its service screen, Button4 with the keyboard focus.
    void prepare()
    {
        form.reset();
        thread = std::make_unique<TMyThread>();
        actions.clear();
        spies.clear();
        start();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        form->WindowsChange();  // the service screen
        ASSERT_TRUE(visible("Panel3"));
        button = child<QPushButton>("Button4");
        reset5 = child("Button5");
        button->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([this] { return button->hasFocus(); }, 5000));
        store.injectorSecondsTotal.store(7.5);
        store.speedPulseTotal.store(500);
        for (const char* name : {"Button4", "Button5", "Button1"})
            actions.push_back(child(name)->findChild<HoldAction*>());
        for (HoldAction* action : actions)
            spies.push_back(std::make_unique<QSignalSpy>(action, &HoldAction::held));
        keys.start();
    }

    QWindow* window() const { return form->windowHandle(); }
    void press(Qt::Key key, QWindow* to = nullptr)
    {
        keys.send(to ? to : window(), QEvent::KeyPress, key, false, keys.now());
    }
    void release(Qt::Key key, QWindow* to = nullptr)
    {
        keys.send(to ? to : window(), QEvent::KeyRelease, key, false, keys.now());
    }
    void tap(Qt::Key key)
    {
        press(key);
        release(key);
    }

    // The key held down until `untilMs` after its press: the server's repeats, at its pace.
    void repeatUntil(qint64 untilMs, Marked marked)
    {
        int n = 0;
        for (qint64 next = 660; next < untilMs; next += 40) {
            QTest::qWait(static_cast<int>(std::max<qint64>(0, next - keys.elapsed())));
            const bool mark = marked == Marked::All || (marked == Marked::Alternate && n++ % 2 == 0);
            const quint64 time = keys.now();
            keys.send(window(), QEvent::KeyRelease, Qt::Key_Space, mark, time);
            if (!mark)
                QTest::qWait(2);  // the press a moment after the release, the window's timers run between
            keys.send(window(), QEvent::KeyPress, Qt::Key_Space, mark, time);
        }
        QTest::qWait(static_cast<int>(std::max<qint64>(0, untilMs - keys.elapsed())));
    }

    void waitUntil(qint64 ms) { QTest::qWait(static_cast<int>(std::max<qint64>(0, ms - keys.elapsed()))); }

    bool anyHolding() const
    {
        return std::any_of(actions.begin(), actions.end(), [](const HoldAction* a) { return a->holding(); });
    }

    int timesHeld() const
    {
        int n = 0;
        for (const auto& spy : spies)
            n += static_cast<int>(spy->count());
        return n;
    }

    QPushButton* button = nullptr;
    QWidget* reset5 = nullptr;  // next in the focus chain
    std::vector<HoldAction*> actions;
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    ServerKeyboard keys;
};

struct KeyCase {
    const char* what;
    std::function<void(HeldSpace&)> play;
    int holdsThatAct;  // how many holds act over the whole case (Button4 clears its total)
};

TEST_F(HeldSpace, RepeatsNeitherRestartNorEndTheHoldAndALetGoAnywhereEndsIt)
{
    const KeyCase cases[] = {
        {"held 2.5 s, every repeat marked",
         [](HeldSpace& t) {
             t.press(Qt::Key_Space);
             t.repeatUntil(2500, Marked::All);
             t.release(Qt::Key_Space);
         },
         1},
        {"held 2.5 s, no repeat marked",
         [](HeldSpace& t) {
             t.press(Qt::Key_Space);
             t.repeatUntil(2500, Marked::None);
             t.release(Qt::Key_Space);
         },
         1},
        {"held 2.5 s, every other repeat marked",
         [](HeldSpace& t) {
             t.press(Qt::Key_Space);
             t.repeatUntil(2500, Marked::Alternate);
             t.release(Qt::Key_Space);
         },
         1},
        {"let go at 0.25 s",
         [](HeldSpace& t) {
             t.press(Qt::Key_Space);
             t.waitUntil(250);
             t.release(Qt::Key_Space);
         },
         0},
        {"Tab at 0.1 s, let go at 0.25 s on the control Tab moved to",
         [](HeldSpace& t) {
             t.press(Qt::Key_Space);
             t.waitUntil(100);
             t.tap(Qt::Key_Tab);
             t.waitUntil(250);
             t.release(Qt::Key_Space);
         },
         0},
        {"Tab at 0.1 s, then held on 2.5 s: the repeats land on the next RESET, unmarked",
         [](HeldSpace& t) {
             t.press(Qt::Key_Space);
             t.waitUntil(100);
             t.tap(Qt::Key_Tab);
             ASSERT_EQ(QApplication::focusWidget(), t.reset5);
             t.repeatUntil(2500, Marked::None);
             t.release(Qt::Key_Space);
         },
         0},
        {"the window deactivated at 0.1 s, let go at 0.25 s in the other window",
         [](HeldSpace& t) {
             t.press(Qt::Key_Space);
             t.waitUntil(100);
             QWidget other;
             other.setGeometry(0, 0, 100, 100);
             other.show();
             other.activateWindow();
             ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
             t.waitUntil(250);
             t.release(Qt::Key_Space, other.windowHandle());
             ASSERT_TRUE(QTest::qWaitFor([&t] { return !t.anyHolding(); }, 3000));
         },
         0},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        if (HasFatalFailure())
            return;
        c.play(*this);
        if (HasFatalFailure())
            return;
        // Once no hold is under way nothing can act any more: only a new press starts one.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !anyHolding(); }, 3000)) << "a hold still under way";
        EXPECT_EQ(timesHeld(), c.holdsThatAct);
        EXPECT_EQ(store.injectorSecondsTotal.load() == 0.0, c.holdsThatAct > 0);
        EXPECT_EQ(store.speedPulseTotal.load(), 500) << "a hold on another RESET acted";
        EXPECT_TRUE(reported.empty());
    }
}

}  // namespace
}  // namespace formtest

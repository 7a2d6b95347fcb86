// A deliberate press: the control acts only once it has been held down for a while, and a fill
// drawn over it shows the press being counted. Car trip computers clear their totals this way, so
// that a stray touch on a bumpy road wipes nothing and ends nothing.
//
// Threads: UI thread only.
#pragma once

#include <cstdint>
#include <functional>

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QAbstractButton;
class QKeyEvent;
class HoldFill;

class HoldAction : public QObject {
    Q_OBJECT
public:
    // Watches `button`'s presses (its child from now on). While holdMs() is 0 they pass through
    // and the button clicks on a single touch as before. Otherwise a press with the left button,
    // or Space while the button has the keyboard focus, starts the count; let go, or moved off
    // the button, before holdMs() it is forgotten. Space is forgotten too when it comes up
    // wherever it lands, or when the button loses the keyboard focus (Tab, a touch elsewhere,
    // the window deactivated). Its repeats while held are one press held on: they neither start
    // the count again nor end it, whether or not the toolkit marked them as repeats. Held to the
    // end, the button is clicked (its clicked signal runs its handler) while still held; the
    // release does nothing more. holdMs is asked at each press, so a setting read later applies
    // from the next press on.
    HoldAction(QAbstractButton& button, std::function<uint32_t()> holdMs);

    bool holding() const { return holding_; }
    // How much of the hold has passed, 0 to 1.
    double progress() const;

signals:
    // Emitted right after a completed hold has clicked the button.
    void held();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class KeyWatch;
    void begin(bool byKey);
    void cancel();
    void step();
    // Space's press and release, wherever they land, while a hold it began lasts (KeyWatch).
    void keyPressed(const QKeyEvent& press);
    void keyReleased(const QKeyEvent& release);
    // Whether a press that is not marked as a repeat is one all the same: the second half of the
    // X server's release-and-press pair, which carries the release's time.
    bool pairsWithLastRelease(const QKeyEvent& press) const;

    QAbstractButton& button_;
    std::function<uint32_t()> holdMs_;
    HoldFill* fill_;
    KeyWatch* keyWatch_;
    QTimer frames_;
    QElapsedTimer since_;
    uint32_t periodMs_ = 0;
    bool holding_ = false;
    bool byKey_ = false;
    // Space came up during a key hold: the hold stands still until the press of a repeat pairs
    // with it, and ends when none comes (releaseCheck_).
    bool releasePending_ = false;
    QTimer releaseCheck_;
    // The server time of Space's last release seen (0: none, or one without a time).
    quint64 lastReleaseTime_ = 0;
};

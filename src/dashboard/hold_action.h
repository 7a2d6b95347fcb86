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
class HoldFill;

class HoldAction : public QObject {
    Q_OBJECT
public:
    // Watches `button`'s presses (its child from now on). While holdMs() is 0 they pass through
    // and the button clicks on a single touch as before. Otherwise a press with the left button,
    // or Space while the button has the keyboard focus, starts the count; let go, or moved off
    // the button, before holdMs() it is forgotten. Held to the end, the button is clicked
    // (its clicked signal runs its handler) while still held; the release does nothing more.
    // holdMs is asked at each press, so a setting read later applies from the next press on.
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
    void begin();
    void cancel();
    void step();

    QAbstractButton& button_;
    std::function<uint32_t()> holdMs_;
    HoldFill* fill_;
    QTimer frames_;
    QElapsedTimer since_;
    uint32_t periodMs_ = 0;
    bool holding_ = false;
};

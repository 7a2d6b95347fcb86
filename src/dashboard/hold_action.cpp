#include "dashboard/hold_action.h"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWidget>

// The fill over a held control: the control darkens and a lime sector grows clockwise from the
// top, the figures' colour on the screens' black, so the driver sees that the press counts and
// how long is left. It takes no touches: they all belong to the control beneath.
class HoldFill : public QWidget {
public:
    explicit HoldFill(QWidget& over) : QWidget(&over)
    {
        setObjectName(over.objectName() + QStringLiteral("Hold"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setGeometry(over.rect());
        hide();
    }
    void setProgress(double progress)
    {
        progress_ = progress;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(rect(), QColor(0, 0, 0, 110));
        const int side = std::max(8, std::min(width(), height()) - 8);
        const QRectF dial((width() - side) / 2.0, (height() - side) / 2.0, side, side);
        painter.setPen(QPen(QColor(0, 255, 0), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(dial);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 255, 0, 200));
        // Angles in sixteenths of a degree, counter-clockwise from three o'clock.
        painter.drawPie(dial, 90 * 16, -static_cast<int>(progress_ * 360 * 16));
    }

private:
    double progress_ = 0;
};

namespace {

// A repaint every frame of a 60 Hz panel would be wasted on a fill this coarse.
constexpr int kFrameMs = 30;

// How long after Space comes up during a key hold the press of a repeat may still follow. The X
// server sends a repeat's release and press together; the toolkit marks the pair as a repeat only
// when the press is already queued behind the release, and otherwise hands both on unmarked, the
// press a moment later. A person's own release and new press are much further apart.
constexpr int kRepeatPairMs = 100;

bool isHoldKey(const QEvent* event)
{
    return static_cast<const QKeyEvent*>(event)->key() == Qt::Key_Space;
}

}  // namespace

// Sees Space wherever it lands while a hold it began lasts: a key released on another control
// (the focus moved on) or in another window ends the hold too. Installed on the application for
// the hold's length only; it never keeps an event from anyone.
class HoldAction::KeyWatch : public QObject {
public:
    explicit KeyWatch(HoldAction& action) : QObject(&action), action_(action) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) && isHoldKey(event)) {
            const auto& key = *static_cast<const QKeyEvent*>(event);
            // The same event passes here once for each object it is sent to (the window, then the
            // focused control): what follows does the same on each pass.
            if (event->type() == QEvent::KeyPress)
                action_.keyPressed(key);
            else
                action_.keyReleased(key);
        }
        return false;
    }

private:
    HoldAction& action_;
};

HoldAction::HoldAction(QAbstractButton& button, std::function<uint32_t()> holdMs)
    : QObject(&button),
      button_(button),
      holdMs_(std::move(holdMs)),
      fill_(new HoldFill(button)),
      keyWatch_(new KeyWatch(*this))
{
    setObjectName(button.objectName() + QStringLiteral("HoldAction"));
    frames_.setInterval(kFrameMs);
    connect(&frames_, &QTimer::timeout, this, [this] { step(); });
    releaseCheck_.setSingleShot(true);
    releaseCheck_.setInterval(kRepeatPairMs);
    connect(&releaseCheck_, &QTimer::timeout, this, [this] {
        if (releasePending_)
            cancel();
    });
    button.installEventFilter(this);
}

double HoldAction::progress() const
{
    if (!holding_ || periodMs_ == 0)
        return 0;
    return std::min(1.0, static_cast<double>(since_.elapsed()) / periodMs_);
}

bool HoldAction::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != &button_)
        return false;
    switch (event->type()) {
    case QEvent::Resize:
        fill_->setGeometry(button_.rect());
        return false;
    case QEvent::Hide:
        // The screen changed under the finger: what was held is out of sight.
        cancel();
        return false;
    case QEvent::FocusOut:
        // Space now goes elsewhere (Tab, a touch on another control, another window active): its
        // release would never come here.
        if (byKey_)
            cancel();
        return false;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        break;
    default:
        // Only a touch or a key asks the settings for the hold's length: the other events also
        // come while the window that owns the settings is being taken down.
        return false;
    }
    // Without a hold the button is the plain one of the design; a hold already under way still
    // ends as it began.
    if (!holding_ && holdMs_() == 0)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            begin(false);
        return true;
    case QEvent::MouseMove:
        if (holding_ && !button_.rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint()))
            cancel();
        return true;
    case QEvent::MouseButtonRelease:
        cancel();
        return true;
    case QEvent::KeyPress: {
        if (!isHoldKey(event))
            return false;
        // During a key hold the watch, which saw this press first, has judged it. Otherwise only
        // a first press starts the count: a repeat of a key held since before (its hold acted, or
        // it was held down on another control before the focus came here) starts nothing.
        const auto& press = *static_cast<const QKeyEvent*>(event);
        if (!holding_ && !press.isAutoRepeat() && !pairsWithLastRelease(press))
            begin(true);
        return true;
    }
    case QEvent::KeyRelease:
        if (!isHoldKey(event))
            return false;
        if (!holding_)
            keyReleased(*static_cast<const QKeyEvent*>(event));
        return true;
    default:
        return false;
    }
}

bool HoldAction::pairsWithLastRelease(const QKeyEvent& press) const
{
    return lastReleaseTime_ != 0 && press.timestamp() == lastReleaseTime_;
}

void HoldAction::keyReleased(const QKeyEvent& release)
{
    if (release.isAutoRepeat())
        return;
    lastReleaseTime_ = release.timestamp();
    if (!holding_ || !byKey_ || releasePending_)
        return;
    releasePending_ = true;
    releaseCheck_.start();
}

void HoldAction::keyPressed(const QKeyEvent& press)
{
    if (!holding_ || !byKey_ || press.isAutoRepeat() || !releasePending_)
        return;
    if (!pairsWithLastRelease(press)) {
        // Let go and pressed again: that hold is over, and a press on this button starts the next.
        cancel();
        return;
    }
    releasePending_ = false;
    releaseCheck_.stop();
    step();
}

void HoldAction::begin(bool byKey)
{
    // A press of the other kind during a hold starts it anew, as that kind.
    cancel();
    periodMs_ = holdMs_();
    holding_ = true;
    byKey_ = byKey;
    releasePending_ = false;
    if (byKey)
        qApp->installEventFilter(keyWatch_);
    since_.start();
    fill_->setProgress(0);
    fill_->raise();
    fill_->show();
    frames_.start();
    if (periodMs_ == 0)
        step();
}

void HoldAction::cancel()
{
    if (!holding_)
        return;
    holding_ = false;
    if (byKey_)
        qApp->removeEventFilter(keyWatch_);
    byKey_ = false;
    releasePending_ = false;
    releaseCheck_.stop();
    frames_.stop();
    fill_->hide();
}

void HoldAction::step()
{
    if (!holding_)
        return;
    // Space is up unless a repeat's press pairs with its release: nothing acts meanwhile.
    if (releasePending_ || since_.elapsed() < periodMs_) {
        fill_->setProgress(progress());
        return;
    }
    cancel();
    // The handler may show a box with a loop of its own or close the window; nothing of this
    // hold is touched after it.
    button_.click();
    emit held();
}

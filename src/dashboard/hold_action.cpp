#include "dashboard/hold_action.h"

#include <algorithm>

#include <QAbstractButton>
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

bool isHoldKey(const QEvent* event)
{
    return static_cast<const QKeyEvent*>(event)->key() == Qt::Key_Space;
}

}  // namespace

HoldAction::HoldAction(QAbstractButton& button, std::function<uint32_t()> holdMs)
    : QObject(&button), button_(button), holdMs_(std::move(holdMs)), fill_(new HoldFill(button))
{
    setObjectName(button.objectName() + QStringLiteral("HoldAction"));
    frames_.setInterval(kFrameMs);
    connect(&frames_, &QTimer::timeout, this, [this] { step(); });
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
            begin();
        return true;
    case QEvent::MouseMove:
        if (holding_ && !button_.rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint()))
            cancel();
        return true;
    case QEvent::MouseButtonRelease:
        cancel();
        return true;
    case QEvent::KeyPress:
        if (!isHoldKey(event))
            return false;
        // A key held down repeats; only its first press starts the count.
        if (!static_cast<QKeyEvent*>(event)->isAutoRepeat())
            begin();
        return true;
    case QEvent::KeyRelease:
        if (!isHoldKey(event))
            return false;
        if (!static_cast<QKeyEvent*>(event)->isAutoRepeat())
            cancel();
        return true;
    default:
        return false;
    }
}

void HoldAction::begin()
{
    periodMs_ = holdMs_();
    holding_ = true;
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
    frames_.stop();
    fill_->hide();
}

void HoldAction::step()
{
    if (!holding_)
        return;
    if (since_.elapsed() < periodMs_) {
        fill_->setProgress(progress());
        return;
    }
    cancel();
    // The handler may show a box with a loop of its own or close the window; nothing of this
    // hold is touched after it.
    button_.click();
    emit held();
}

#include "app/qt_platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include "dashboard/panel_fit.h"
#include "platform/service_notify.h"

namespace {

// A box on the car's panel: on the primary screen (where the dashboard is), centred on it however
// large it grows as it lays out, and with its text scaled up as the dashboard's is on a panel
// larger than the design (never down: the toolkit's own size stays the smallest one read).
class PanelMessageBox : public QMessageBox {
public:
    PanelMessageBox()
    {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            setScreen(screen);
            const double scale = PanelFit::forScreen(screen->geometry(), designSizeWanted()).scale();
            if (scale > 1.0) {
                QFont larger = font();
                if (larger.pixelSize() > 0)
                    larger.setPixelSize(static_cast<int>(larger.pixelSize() * scale + 0.5));
                else
                    larger.setPointSizeF(larger.pointSizeF() * scale);
                setFont(larger);
            }
        }
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        centre();
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QMessageBox::resizeEvent(event);
        centre();
    }

private:
    void centre()
    {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->geometry();
            move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
        }
    }
};

}  // namespace

void QtDialogs::showMessage(const std::string& text, const std::string& caption, MessageIcon icon)
{
    PanelMessageBox box;
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(text));
    box.setWindowTitle(QString::fromStdString(caption));
    box.setStandardButtons(QMessageBox::Ok);
    switch (icon) {
    case MessageIcon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case MessageIcon::Information:
        box.setIcon(QMessageBox::Information);
        break;
    case MessageIcon::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case MessageIcon::Error:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    box.exec();
}

void ImmediateProcessEnd::endProcess()
{
    // Every end the program chooses is final. A dashboard under a Type=notify unit that ends
    // before its READY (OK on the missing-file box) would be counted as a failed start and
    // started again, box and all; "started, and stopping on purpose" makes status 0 final there
    // too. A stop by the manager has TimeoutStopSec=5 (varnok.service) for the save before this
    // (well under a second) and these words together: 3 s at most for them leaves a second to
    // spare however slowly the manager reads.
    constexpr std::chrono::milliseconds kLastWordsBudget{3000};
    if (serviceManagerListening())
        notifyServiceManagerOfEnd(kLastWordsBudget);
    std::fflush(nullptr);
    std::_Exit(0);
}

// The yardstick for the dashboard's start-up and memory: the smallest Qt Widgets program with a
// window, built the same way. One frameless window with one label; VARNOK_FIRST_FRAME_EXIT=1 as varnok.
#include <QApplication>
#include <QLabel>
#include <QScreen>

#include "app/first_frame.h"
#include "dashboard/panel_fit.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("0"));
    label.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    // The size the dashboard takes on this screen, so the two draw first frames of one size.
    const QScreen* screen = QGuiApplication::primaryScreen();
    label.resize(PanelFit::forScreen(screen ? screen->geometry() : QRect(), designSizeWanted()).window().size());
    if (wantsFirstFrameExit())
        exitAfterFirstFrame(label);
    label.show();
    return app.exec();
}

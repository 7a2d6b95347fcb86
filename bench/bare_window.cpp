// The yardstick for the dashboard's start-up and memory: the smallest Qt Widgets program with a
// window, built the same way. One frameless window with one label; VARNOK_FIRST_FRAME_EXIT=1 as varnok.
#include <QApplication>
#include <QLabel>

#include "app/first_frame.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("0"));
    label.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    label.resize(792, 576);
    if (wantsFirstFrameExit())
        exitAfterFirstFrame(label);
    label.show();
    return app.exec();
}

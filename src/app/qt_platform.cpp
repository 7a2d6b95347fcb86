#include "app/qt_platform.h"

#include <cstdio>
#include <cstdlib>

#include <QMessageBox>

#include "platform/service_notify.h"

void QtDialogs::showMessage(const std::string& text, const std::string& caption, MessageIcon icon)
{
    QMessageBox box;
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
    // too. Two messages: with both lines in one, systemd 252 still counts the end a failed start.
    if (serviceManagerListening()) {
        notifyServiceManager("READY=1");
        notifyServiceManagerAndWait("STOPPING=1");
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

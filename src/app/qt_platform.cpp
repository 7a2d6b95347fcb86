#include "app/qt_platform.h"

#include <cstdio>
#include <cstdlib>

#include <QMessageBox>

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
    std::fflush(nullptr);
    std::_Exit(0);
}

// Reads the regional conventions from the system locale (the LC_* / LANG environment, as Qt reads
// it). Only the number conversions' inputs are taken; anything empty falls back to the defaults.
#include "text/number_format.h"

#include <QLocale>
#include <QRegularExpression>
#include <QString>

namespace {

bool isTimeLetter(QChar c)
{
    return c == u'h' || c == u'H' || c == u'm' || c == u's' || c == u'a' || c == u'A' || c == u'z' ||
           c == u't' || c == u'\'';
}

}  // namespace

RegionalSettings systemRegionalSettings()
{
    RegionalSettings regional;
    const QLocale locale = QLocale::system();

    const QString decimal = locale.decimalPoint();
    if (!decimal.isEmpty())
        regional.decimalSeparator = decimal.toStdString();

    // The time format ("HH:mm:ss", "h:mm:ss AP", "AP h:mm:ss", ...) tells the separator, the
    // leading zero, the clock and where the designator stands.
    const QString format = locale.timeFormat(QLocale::LongFormat);
    const qsizetype hourAt = format.indexOf(QRegularExpression(QStringLiteral("[hH]")));
    if (hourAt >= 0) {
        regional.leadingZeroHours = hourAt + 1 < format.size() && format.at(hourAt + 1) == format.at(hourAt);
        for (qsizetype i = hourAt + 1; i < format.size(); ++i) {
            if (!isTimeLetter(format.at(i)) && !format.at(i).isSpace()) {
                regional.timeSeparator = QString(format.at(i)).toStdString();
                break;
            }
            if (format.at(i) == u'm')
                break;
        }
        const qsizetype designatorAt = format.indexOf(QRegularExpression(QStringLiteral("[aA][pP]?")));
        regional.twentyFourHourClock = designatorAt < 0;
        regional.designatorBeforeTime = designatorAt >= 0 && designatorAt < hourAt;
    }

    const QString am = locale.amText();
    const QString pm = locale.pmText();
    if (!am.isEmpty())
        regional.amDesignator = am.toStdString();
    if (!pm.isEmpty())
        regional.pmDesignator = pm.toStdString();
    return regional;
}

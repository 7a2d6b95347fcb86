/*
 * Turns a caught error into the text, caption and icon of a message box; show() extracts the
 * message and hands it to showMessage(), which finishes the wording.
 */
#include "app/error_report.h"

#include <QList>
#include <QString>

#include "platform/exceptions.h"
#include "platform/platform.h"
#include "text/cp1251.h"

std::string errorReportText(std::string_view message)
{
    std::string text = displayText(message);
    // The last character, a whole code point even outside the basic plane.
    const QList<uint> characters = QString::fromStdString(text).toUcs4();
    // "Disk full" gains a full stop because "l" lies above "."; "Done!" does not, as "!" (33) lies
    // below "." (46).
    if (!characters.isEmpty() && characters.back() > U'.')
        text += '.';
    return text;
}

std::string applicationTitle(std::string_view executablePath)
{
    const size_t slash = executablePath.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? executablePath : executablePath.substr(slash + 1);
    // Cut after the folders are removed, so a dot in a folder name does no harm.
    name = name.substr(0, name.find('.'));
    const QString title = QString::fromStdString(std::string(name));
    if (title.isEmpty())
        return {};
    return (title.left(1) + title.mid(1).toLower()).toStdString();
}

std::string errorMessage(std::exception_ptr error)
{
    // Exception is tried first so that its own message() is used.
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

void ErrorReport::show(std::exception_ptr error) const
{
    showMessage(errorMessage(error));
}

void ErrorReport::showMessage(std::string_view message) const
{
    dialogs_.showMessage(errorReportText(message), title_, MessageIcon::Error);
}

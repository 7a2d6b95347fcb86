// The error report's text and caption, and the decoding of settings values quoted in messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/application.h"
#include "app/error_report.h"
#include "platform/exceptions.h"
#include "platform/platform.h"
#include "text/cp1251.h"

namespace {

// The last byte decides. A full stop is added when it is above '.' (0x2E): '7' and '/' get one,
// while '!', ')' and ',' lie below and '.' itself is equal, so those texts stay as they are. An
// empty text has no last byte and stays empty. A Cyrillic letter ends in a UTF-8 byte of 0x80 or
// more, which is above '.' only when bytes are compared as unsigned.
TEST(ErrorReportText, AddsAFullStopOnlyAfterCharactersAboveIt)
{
    const struct {
        const char* message;
        const char* shown;
    } cases[] = {
        {"Unable to write to /x/VARNOK.ini", "Unable to write to /x/VARNOK.ini."},
        {"ends with a digit 7", "ends with a digit 7."},
        {"already ends.", "already ends."},
        {"exclaims!", "exclaims!"},
        {"(bracketed)", "(bracketed)"},
        {"a comma,", "a comma,"},           // ',' lies below '.'
        {"a slash/", "a slash/."},          // '/' lies just above it
        {"", ""},
        {"Ошибка", "Ошибка."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorReportText(c.message), c.shown) << c.message;
}

// The raw bytes cannot pass for UTF-8: 0xCF opens a two-byte sequence, but 0xF0 is no continuation
// byte. That lets such a message be told from one that is already UTF-8.
TEST(ErrorReportText, DecodesWindows1251ValuesQuotedFromTheSettingsFile)
{
    // "'Привет' is not a valid floating point value" as the file stores it.
    const std::string raw = "'\xCF\xF0\xE8\xE2\xE5\xF2' is not a valid floating point value";
    EXPECT_EQ(errorReportText(raw), "'Привет' is not a valid floating point value.");
    // These four lie outside the unbroken run of letters from 0xC0 to 0xFF, so a plain offset
    // would not convert them.
    EXPECT_EQ(cp1251ToUtf8("\xA8\xB8\xB9\x88"), "Ёё№€");
    EXPECT_TRUE(isValidUtf8("plain ascii"));
    EXPECT_TRUE(isValidUtf8("Файл"));
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));       // overlong '/'
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));   // a surrogate
    EXPECT_FALSE(isValidUtf8("\xD0"));           // cut short
}

TEST(ErrorReportText, AQuotedValueWithANulByteIsShownWhole)
{
    // The length is given because the const char* constructor would stop at the NUL after the 1.
    const std::string message("'1\0' is not a valid floating point value", 41);
    EXPECT_EQ(errorMessage(std::make_exception_ptr(EConvertError(message))), message);
}

TEST(ApplicationTitle, IsTheFileNameUpToTheFirstDotWithLaterLettersLowered)
{
    EXPECT_EQ(applicationTitle("/usr/bin/varnok"), "varnok");
    EXPECT_EQ(applicationTitle("/opt/car/VARNOK.exe"), "Varnok");
    EXPECT_EQ(applicationTitle("Trip.Computer.bin"), "Trip");
    // The directory goes before the first dot is looked for; otherwise the leading "./" would
    // leave an empty title. The first letter keeps its case, here a small v.
    EXPECT_EQ(applicationTitle("./bin/vARNOK115"), "varnok115");
}

struct Shown {
    std::string text, caption;
    MessageIcon icon;
};

struct RecordingDialogs : Dialogs {
    std::vector<Shown> shown;
    void showMessage(const std::string& text, const std::string& caption, MessageIcon icon) override
    {
        shown.push_back({text, caption, icon});
    }
};

struct CountingEnd : ProcessEnd {
    int calls = 0;
    // A [[noreturn]] function may not return, so the fake counts the call and then leaves by
    // throwing, which keeps the test process alive.
    [[noreturn]] void endProcess() override
    {
        ++calls;
        throw ProcessEndRequested{};
    }
};

TEST(EscapedErrors, AnExceptionIsReportedAndTheProgramGoesOn)
{
    RecordingDialogs dialogs;
    CountingEnd end;
    const ErrorReport report(dialogs, "Varnok");
    handleEscapedError(std::make_exception_ptr(EConvertError("'x' is not a valid time")), report, end);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "'x' is not a valid time.");
    EXPECT_EQ(dialogs.shown[0].caption, "Varnok");
    EXPECT_EQ(dialogs.shown[0].icon, MessageIcon::Error);
    EXPECT_EQ(end.calls, 0);
}

TEST(EscapedErrors, AThrownNonExceptionIsAnEmptyReportAndEndsTheProcess)
{
    RecordingDialogs dialogs;
    CountingEnd end;
    const ErrorReport report(dialogs, "Varnok");
    // An int carries no message, so the dialog gets an empty text. The dialog comes first and the
    // end second, since both are recorded although the call never returns normally.
    EXPECT_THROW(handleEscapedError(std::make_exception_ptr(42), report, end), ProcessEndRequested);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "");
    EXPECT_EQ(end.calls, 1);
}

}  // namespace

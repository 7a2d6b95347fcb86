// The error types that travel up to the error report. Operations return no status: a conversion
// that fails or a settings write the system refuses raises one of these.
#pragma once

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message), message_(message) {}
    // The whole message, NUL bytes included (what() stops at the first one; a settings value
    // quoted in a conversion error may hold one).
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// A text that does not convert to a number.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A settings write that the platform refuses.
class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

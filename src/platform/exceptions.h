// The error types that travel up to the error report. Operations return no status: a conversion
// that fails or a settings write the system refuses raises one of these.
#pragma once

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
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

// Failures carry the user-facing English text; the JSON-RPC dispatcher alone maps them to error codes.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvik::runtime
{

class OrvikError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A caller passed something unusable; the message is shown as given.
class ArgumentError : public OrvikError
{
public:
    using OrvikError::OrvikError;
};

class MissingParamError : public ArgumentError
{
public:
    explicit MissingParamError(std::string_view paramName)
        : ArgumentError("Missing required param: " + std::string(paramName)), paramName_(paramName)
    {
    }

    const std::string& ParamName() const noexcept { return paramName_; }

private:
    std::string paramName_;
};

class OperationCanceledError : public OrvikError
{
public:
    OperationCanceledError() : OrvikError("The operation was canceled.") {}
    explicit OperationCanceledError(const std::string& message) : OrvikError(message) {}
};

// A time-out is reported to clients like any cancellation; only the type tells them apart.
class TimeoutError : public OperationCanceledError
{
public:
    TimeoutError() : OperationCanceledError("The operation has timed out.") {}
    explicit TimeoutError(const std::string& message) : OperationCanceledError(message) {}
};

// The object is not in a state that allows the call ("Quorvex Device not connected").
class InvalidOperationError : public OrvikError
{
public:
    using OrvikError::OrvikError;
};

// A peer's answer that cannot be what was asked for.
class InvalidDataError : public OrvikError
{
public:
    using OrvikError::OrvikError;
};

// Text that is not a number of the expected form.
class FormatError : public OrvikError
{
public:
    FormatError() : OrvikError("Input string was not in a correct format.") {}
    using OrvikError::OrvikError;
};

// A number that does not fit the type it is read into.
class OverflowError : public OrvikError
{
public:
    using OrvikError::OrvikError;
};

class NotSupportedError : public OrvikError
{
public:
    using OrvikError::OrvikError;
};

class NotImplementedError : public OrvikError
{
public:
    NotImplementedError() : OrvikError("The method or operation is not implemented.") {}
    using OrvikError::OrvikError;
};

class ObjectDisposedError : public InvalidOperationError
{
public:
    explicit ObjectDisposedError(std::string_view objectName)
        : InvalidOperationError("Cannot access a disposed object.\nObject name: '" + std::string(objectName) + "'.")
    {
    }
};

} // namespace orvik::runtime

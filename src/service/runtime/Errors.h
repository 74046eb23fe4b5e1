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

} // namespace orvik::runtime

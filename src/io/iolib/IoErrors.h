// Failures of the I/O library that the service's general failure kinds do not cover.
#pragma once

#include <string>

#include "service/runtime/Errors.h"

namespace orvik::io
{

// Socket error codes that callers see whatever the platform's own codes are.
namespace SocketErrorCode
{
// The send would block: the link still counts as alive.
inline constexpr int WouldBlock = 10035;
// A connect that did not complete within the connection's connect time-out.
inline constexpr int TimedOut = 10060;
} // namespace SocketErrorCode

// A link that failed underneath a protocol: a serial port that cannot be opened or read, with
// the platform's errno value.
class IoError : public runtime::OrvikError
{
public:
    IoError(int code, const std::string& message) : OrvikError(message), code_(code) {}

    int NativeErrorCode() const noexcept { return code_; }

private:
    int code_;
};

// A socket failure with its numeric code: one of SocketErrorCode, or the platform's errno value
// for everything else (refused, unreachable, reset).
class SocketError : public IoError
{
public:
    using IoError::IoError;
};

// No reply (or no complete reply) from the module in time. Unlike runtime::TimeoutError it is no
// cancellation: callers report it with its own text.
class IoTimeoutError : public runtime::OrvikError
{
public:
    using OrvikError::OrvikError;
};

} // namespace orvik::io

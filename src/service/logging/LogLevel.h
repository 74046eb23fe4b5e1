#pragma once

#include <cstdint>

namespace orvik::logging {

// Severity of a log entry; the numbers are part of the streamed log format.
enum class LogLevel : std::uint8_t
{
    Trace = 0,
    Debug = 1,
    Information = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
    None = 6,
};

} // namespace orvik::logging

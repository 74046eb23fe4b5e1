#pragma once

#include "service/logging/LogLevel.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace orvik::logging {

// One log message as a sink receives it and as the live log stream sends it.
struct LogEntry
{
    std::chrono::system_clock::time_point Timestamp; // UTC
    LogLevel Level = LogLevel::Information;
    std::string Category;
    std::int32_t EventId = 0; // 0 for entries written without a predefined event
    std::string EventName;    // empty for entries written without a predefined event
    std::string Message;      // the template with its placeholders filled
    std::optional<std::string> Exception; // "TypeName: message" of an attached failure
    // The failure with its nested failures, one per line; only filled at Debug and Trace, where
    // the file keeps the whole story while the live stream shows only Exception.
    std::optional<std::string> ExceptionDetail;

    bool operator==(const LogEntry&) const = default;
};

// A non-owning view of a failure attached to a log call. It is only described (type name and
// message, which costs a demangle and maybe a rethrow) once the level is known to be enabled,
// so it must not outlive the call it is passed to.
class LogException
{
public:
    LogException(const std::exception& error) noexcept : error_(&error) {}
    LogException(const std::exception_ptr& error) noexcept : pointer_(&error) {}

    // "TypeName: message", the type name without its namespaces; none for an empty pointer.
    // A failure that is not a std::exception has only its type name and an empty message.
    std::optional<std::string> Describe() const;

    // Describe() followed by each nested failure (std::nested_exception), innermost last, each
    // on a line of its own beginning " ---> ".
    std::optional<std::string> DescribeFull() const;

private:
    const std::exception* error_ = nullptr;
    const std::exception_ptr* pointer_ = nullptr;
};

} // namespace orvik::logging

#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "records/models/DeviceEnums.h"

namespace orvik::records
{

// Outcome of one device CGI command. Never written as JSON.
struct CgiCommandResult
{
    CgiReturnCode Code = CgiReturnCode::Success;
    // The device's own explanation, kept only when it refused as unavailable; null otherwise,
    // which is not the same as an explanation that happens to be empty.
    std::optional<std::string> DeviceMessage;

    friend bool operator==(const CgiCommandResult&, const CgiCommandResult&) = default;

    // "CgiCommandResult { Code = …, DeviceMessage = … }", a null message shown as nothing.
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const CgiCommandResult& result);

} // namespace orvik::records

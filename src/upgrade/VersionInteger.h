#pragma once

#include "service/text/NumberText.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvik::upgrade {

// One number of a firmware version: a decimal 32-bit integer with optional blanks around it and
// an optional sign; nothing else.
inline std::optional<std::int32_t> ParseVersionInteger(std::string_view text) noexcept
{
    return text::TryParseInt32(text);
}

} // namespace orvik::upgrade

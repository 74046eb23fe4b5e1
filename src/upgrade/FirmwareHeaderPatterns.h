#pragma once

#include <optional>
#include <string_view>

namespace orvik::upgrade {

// The three patterns of an image header's fields, matched by hand against the whole trimmed
// field, case-sensitively, with ASCII digits and word characters only (header bytes above 0x7F
// are read as "?", so nothing else can occur).

// ^\d+\.\d+-\d+$ : a version field such as 8.18-2.
bool IsVersionField(std::string_view field) noexcept;

// ^\d+$ : a firmware type field.
bool IsFirmwareTypeField(std::string_view field) noexcept;

// ^(?<model>\d+)(?<variant>[A-Za-z]\w*)?$ : 131T gives model 131 and variant T.
struct ModelVariantMatch
{
    std::string_view Model;
    // Empty when the field is digits only.
    std::string_view Variant;
};

std::optional<ModelVariantMatch> MatchModelVariant(std::string_view field) noexcept;

} // namespace orvik::upgrade

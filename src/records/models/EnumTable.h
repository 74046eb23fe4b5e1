#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "service/json/EnumNames.h"
#include "service/text/AsciiCase.h"

namespace orvik::records
{

// Member values and their declared names, in declaration order. The entry type is the JSON
// layer's, so that a table doubles as the enum's JSON names without a second copy.
template <typename E, std::size_t N> using EnumNameTable = std::array<json::EnumEntry<E>, N>;

// An enum takes part by declaring `NameTable(E)` (found by argument-dependent lookup) that
// returns its table; the operations below then work for it.
template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e)
{
    NameTable(e);
};

// The declared member name; empty for a value that is no member.
template <NamedEnum E> constexpr std::string_view ToName(E value) noexcept
{
    for (const auto& [member, name] : NameTable(value))
    {
        if (member == value)
            return name;
    }
    return {};
}

// The text of a value wherever the system writes an enum by name: the member name, or the
// decimal number for a value that is no member (a device can report codes we do not know).
template <NamedEnum E> std::string ToText(E value)
{
    const std::string_view name = ToName(value);
    if (!name.empty())
        return std::string(name);
    return std::to_string(static_cast<std::underlying_type_t<E>>(value));
}

// The member with the given name. With `ignoreCase`, ASCII letter case is ignored, but a
// member whose name matches exactly is preferred.
template <NamedEnum E>
constexpr std::optional<E> TryParseName(std::string_view name, bool ignoreCase) noexcept
{
    const auto& table = NameTable(E{});
    for (const auto& [member, memberName] : table)
    {
        if (memberName == name)
            return member;
    }
    if (ignoreCase)
    {
        for (const auto& [member, memberName] : table)
        {
            if (text::EqualsIgnoreAsciiCase(memberName, name))
                return member;
        }
    }
    return std::nullopt;
}

// The JSON names of an enum written as its number in records:
//     template <> struct orvik::json::EnumNames<Parity> : NumericJsonEnum<Parity> {};
template <NamedEnum E> struct NumericJsonEnum
{
    static constexpr bool byName = false;
    static constexpr const auto& entries = NameTable(E{});
};

} // namespace orvik::records

#pragma once

#include "service/json/EnumNames.h"

#include <array>
#include <cstdint>

namespace orvik::records {

// The microcontroller class of a device or a firmware image.
enum class McuClass : std::int32_t
{
    Unknown = 0,
    Stellaris = 1,
    Tiva = 2,
};

} // namespace orvik::records

template<>
struct orvik::json::EnumNames<orvik::records::McuClass>
{
    static constexpr bool byName = true;
    static constexpr std::array<EnumEntry<orvik::records::McuClass>, 3> entries{{
        {orvik::records::McuClass::Unknown, "Unknown"},
        {orvik::records::McuClass::Stellaris, "Stellaris"},
        {orvik::records::McuClass::Tiva, "Tiva"},
    }};
};

#pragma once
#include <cstdint>
namespace orvik::records {
enum class McuClass : std::int32_t
{
    Unknown = 0,
    Stellaris = 1,
    Tiva = 2,
};
} // namespace orvik::records

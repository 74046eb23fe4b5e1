// The enumerations the I/O library shares between its protocols, lines and monitors. Their member
// names are written as they stand wherever a value is turned into text.
#pragma once

#include <cstdint>

#include "records/models/EnumTable.h"

namespace orvik::io
{

// What the last update of a digital line was. Latched: an input that pulsed both ways between
// two polls and came back.
enum class IOChangeTypes : std::int32_t
{
    NoChange = 0,
    RisingEdge = 1,
    FallingEdge = 2,
    Latched = 7,
    Undefined = 99,
};

inline constexpr records::EnumNameTable<IOChangeTypes, 5> IOChangeTypesNames{{
    {IOChangeTypes::NoChange, "NoChange"},
    {IOChangeTypes::RisingEdge, "RisingEdge"},
    {IOChangeTypes::FallingEdge, "FallingEdge"},
    {IOChangeTypes::Latched, "Latched"},
    {IOChangeTypes::Undefined, "Undefined"},
}};

constexpr const auto& NameTable(IOChangeTypes) noexcept
{
    return IOChangeTypesNames;
}

// What an analogue subscription saw.
enum class AIOChangeTypes : std::int32_t
{
    Delta = 0,
    Below = 1,
    Above = 2,
    Enter = 3,
    Exit = 4,
};

inline constexpr records::EnumNameTable<AIOChangeTypes, 5> AIOChangeTypesNames{{
    {AIOChangeTypes::Delta, "Delta"},
    {AIOChangeTypes::Below, "Below"},
    {AIOChangeTypes::Above, "Above"},
    {AIOChangeTypes::Enter, "Enter"},
    {AIOChangeTypes::Exit, "Exit"},
}};

constexpr const auto& NameTable(AIOChangeTypes) noexcept
{
    return AIOChangeTypesNames;
}

// How an ASCII module writes its analogue values, from bits 0-1 of its configuration's format
// byte; 3 has no name.
enum class AnalogDataFormat : std::int32_t
{
    Undefined = -1,
    Engineering = 0,
    FullScaleRange = 1,
    Hexadecimal = 2,
};

inline constexpr records::EnumNameTable<AnalogDataFormat, 4> AnalogDataFormatNames{{
    {AnalogDataFormat::Undefined, "Undefined"},
    {AnalogDataFormat::Engineering, "Engineering"},
    {AnalogDataFormat::FullScaleRange, "FullScaleRange"},
    {AnalogDataFormat::Hexadecimal, "Hexadecimal"},
}};

constexpr const auto& NameTable(AnalogDataFormat) noexcept
{
    return AnalogDataFormatNames;
}

// Line kinds, as bits of a line's kind flags; each line carries exactly one.
namespace LineKind
{
inline constexpr std::uint32_t DigitalInput = 1;
inline constexpr std::uint32_t DigitalOutput = 2;
inline constexpr std::uint32_t AnalogInput = 4;
inline constexpr std::uint32_t AnalogOutput = 8;
} // namespace LineKind

} // namespace orvik::io

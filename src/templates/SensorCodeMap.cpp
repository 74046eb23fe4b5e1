#include "templates/SensorCodeMap.h"

#include "service/text/AsciiCase.h"

#include <array>
#include <map>
#include <span>
#include <string_view>

namespace orvik::templates
{

namespace
{

struct SensorEntry
{
    std::int32_t code;
    std::string_view name;
};

constexpr std::array<SensorEntry, 10> RtdTable{{
    {41, "Ni120-672"},
    {42, "Pt1000-385"},
    {128, "Pt100-385"},
    {129, "Pt100-3916"},
    {136, "Pt1000-3916"},
    {137, "Pt100-3911"},
    {138, "Pt1000-3911"},
    {139, "Pt100-3926"},
    {140, "Pt1000-3926"},
    {141, "Pt1000-375"},
}};

constexpr std::array<SensorEntry, 8> ThermocoupleTable{{
    {14, "J"},
    {15, "K"},
    {16, "T"},
    {17, "E"},
    {18, "R"},
    {19, "S"},
    {20, "B"},
    {21, "N"},
}};

constexpr std::array<SensorEntry, 11> RangeTable{{
    {5, "+/-2.5V"},
    {6, "+/-20mA"},
    {7, "4-20mA"},
    {8, "+/-10V"},
    {9, "+/-5V"},
    {10, "+/-1V"},
    {11, "+/-0.5V"},
    {12, "+/-0.15V"},
    {26, "0-20mA"},
    {58, "+/-0.075V"},
    {59, "+/-0.25V"},
}};

constexpr std::string_view RtdLineType = "rtd";
constexpr std::string_view ThermocoupleLineType = "thermocouple";
constexpr std::string_view UnknownSensorPrefix = "unknown-";

constexpr std::array<std::string_view, 3> WiringNames{"2-wire", "3-wire", "4-wire"};
constexpr std::int32_t FewestWires = 2;

enum class SensorTable
{
    Rtd,
    Thermocouple,
    Range,
};

SensorTable ChooseTable(std::optional<std::string_view> lineType)
{
    if (lineType && text::EqualsIgnoreAsciiCase(*lineType, RtdLineType))
        return SensorTable::Rtd;
    if (lineType && text::EqualsIgnoreAsciiCase(*lineType, ThermocoupleLineType))
        return SensorTable::Thermocouple;
    return SensorTable::Range;
}

std::span<const SensorEntry> Forward(SensorTable table)
{
    switch (table)
    {
    case SensorTable::Rtd:
        return RtdTable;
    case SensorTable::Thermocouple:
        return ThermocoupleTable;
    case SensorTable::Range:
        break;
    }
    return RangeTable;
}

using ReverseTable = std::map<std::string_view, std::int32_t, text::AsciiCaseInsensitiveLess>;

ReverseTable MakeReverse(std::span<const SensorEntry> forward)
{
    ReverseTable reverse;
    for (const auto& [code, name] : forward)
        reverse.emplace(name, code);
    return reverse;
}

// Each made on its first lookup; the language makes that first construction safe when several
// threads arrive at once, and no lookup sees a table before it is complete.
const ReverseTable& Reverse(SensorTable table)
{
    switch (table)
    {
    case SensorTable::Rtd: {
        static const ReverseTable rtd = MakeReverse(RtdTable);
        return rtd;
    }
    case SensorTable::Thermocouple: {
        static const ReverseTable thermocouple = MakeReverse(ThermocoupleTable);
        return thermocouple;
    }
    case SensorTable::Range:
        break;
    }
    static const ReverseTable range = MakeReverse(RangeTable);
    return range;
}

} // namespace

std::string SensorCodeMap::ToSensorType(std::int32_t code, std::optional<std::string_view> lineType)
{
    for (const auto& entry : Forward(ChooseTable(lineType)))
    {
        if (entry.code == code)
            return std::string(entry.name);
    }
    return std::string(UnknownSensorPrefix) + std::to_string(code);
}

std::optional<std::int32_t> SensorCodeMap::ToCode(std::string_view name, std::optional<std::string_view> lineType)
{
    const ReverseTable& reverse = Reverse(ChooseTable(lineType));
    const auto found = reverse.find(name);
    return found == reverse.end() ? 0 : found->second;
}

std::optional<std::string> SensorCodeMap::ToWiring(std::optional<std::int32_t> wireCount)
{
    if (!wireCount || *wireCount < FewestWires ||
        *wireCount >= FewestWires + static_cast<std::int32_t>(WiringNames.size()))
        return std::nullopt;
    return std::string(WiringNames[static_cast<std::size_t>(*wireCount - FewestWires)]);
}

std::optional<std::int32_t> SensorCodeMap::FromWiring(std::optional<std::string_view> wiring)
{
    if (!wiring)
        return std::nullopt;
    for (std::size_t i = 0; i < WiringNames.size(); ++i)
    {
        if (*wiring == WiringNames[i])
            return FewestWires + static_cast<std::int32_t>(i);
    }
    return std::nullopt;
}

} // namespace orvik::templates

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::templates
{

// Between the numeric sensor and range codes a device reports per analogue line and the names a
// template carries ("Pt100-385", "K", "+/-10V"), and between RTD wire counts and "2-wire",
// "3-wire", "4-wire".
//
// The line type picks one of three tables: "rtd" (ASCII case ignored, not trimmed) the RTD
// table, "thermocouple" the thermocouple table, anything else (null included) the range table.
// A code means different things in different tables.
//
// Every operation may run on any thread, several at once: the forward tables are constant and
// each name-to-code table is made once, on first use, behind a function-local static.
class SensorCodeMap
{
public:
    SensorCodeMap() = delete;

    // The table's name for the code, or "unknown-" and the code in decimal.
    static std::string ToSensorType(std::int32_t code, std::optional<std::string_view> lineType);

    // The code of a name in the chosen table (ASCII case ignored, not trimmed), or 0 for a name the
    // table does not hold ("unknown-99" included). Always has a value; 0 means no known code.
    static std::optional<std::int32_t> ToCode(std::string_view name, std::optional<std::string_view> lineType);

    // "2-wire", "3-wire", "4-wire" for 2, 3, 4; null for anything else.
    static std::optional<std::string> ToWiring(std::optional<std::int32_t> wireCount);

    // 2, 3, 4 for exactly "2-wire", "3-wire", "4-wire" (case-sensitive, unlike sensor names).
    static std::optional<std::int32_t> FromWiring(std::optional<std::string_view> wiring);
};

} // namespace orvik::templates

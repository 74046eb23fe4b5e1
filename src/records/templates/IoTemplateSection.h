#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik::records
{

// The template sections are immutable objects made in one step: every member is const and set
// by aggregate initialisation (designated initialisers name the ones given; the rest are null),
// or by the JSON reader, which builds each object from all the values it read at once. They
// have neither value equality nor a text form: two objects are the same only if they are one
// object. Sections and lists are shared through pointers to const, so one template can be read
// by many threads without locks.

// One I/O line of a KR module.
struct IoLineTemplateConfig
{
    // Position in the device's line list, from 0. Required in JSON; never null.
    const std::int32_t Index{};
    const std::optional<std::string> Name{};
    // "rtd", "thermocouple", "relay" or the device's own line type text.
    const std::optional<std::string> LineType{};
    const std::optional<bool> Enabled{};
    const std::optional<std::string> Unit{};
    // A sensor or range name, or "unknown-" and the device's code.
    const std::optional<std::string> SensorType{};
    // "2-wire", "3-wire" or "4-wire".
    const std::optional<std::string> Wiring{};
};

// Elements may be null (a JSON array may hold null); null lists and empty lists are different.
using IoLineTemplateList = std::vector<std::shared_ptr<const IoLineTemplateConfig>>;

// The I/O protocol settings and lines of a KR module.
struct IoTemplateSection
{
    // "Modbus" or "ASCII".
    const std::optional<std::string> Protocol{};
    const std::optional<std::int32_t> DconAddress{};
    const std::optional<std::int32_t> DconTcpPort{};
    const std::optional<std::int32_t> MaxConnections{};
    const std::optional<std::int32_t> MaxConnectionsPerDevice{};
    const std::optional<std::int32_t> IdleTimeout{};
    const std::optional<std::int32_t> CounterUpdate{};
    const std::optional<std::int32_t> Checksum{};
    const std::optional<std::int32_t> ModbusTcpPort{};
    const std::optional<std::int32_t> ModbusSlaveId{};
    const std::optional<std::int32_t> ModbusIdleTimeout{};
    const std::optional<std::int32_t> GatewayBaudRate{};
    const std::optional<std::int32_t> CommandTimeout{};
    const std::optional<std::string> PowerOnValues{};
    const std::optional<std::string> SafeValues{};
    const std::optional<std::string> EStopValues{};
    const std::optional<std::string> EStopLine{};
    const std::optional<std::string> EStopDirection{};
    // Null, not empty, when the device reported no lines.
    const std::shared_ptr<const IoLineTemplateList> Lines{};
};

} // namespace orvik::records

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik::records
{

// Immutable objects made in one step, like every template section (see IoTemplateSection.h).

// The serial tunnel of one port.
struct TunnelTemplateConfig
{
    // The two flags always have a value: JSON null for either fails the read, and a missing one
    // reads as false.
    const bool Enabled{};
    const bool IsMaster{};
    const std::optional<std::string> RemoteIp{};
    const std::optional<std::int32_t> RemotePort{};
};

// One serial port of a TL device server.
//
// The five serial enums (Parity, StopBits, FlowControl, Duplex, Protocol) are held as text, not
// as the numbers the device records carry: the member name exactly as declared, or the decimal
// code for a value that names no member (the form ToText in EnumTable.h writes). Reading JSON
// takes any text; what a text that names no member means is up to whoever applies the template.
struct SerialPortTemplateSection
{
    // The port's number on the device, from 1. Required in JSON; never null.
    const std::int32_t Index{};
    // "RS422/485" or "RS232".
    const std::optional<std::string> PortMode{};
    const std::optional<bool> OverrideAppSettings{};
    const std::optional<std::int32_t> BaudRate{};
    const std::optional<std::int32_t> DataBits{};
    const std::optional<std::string> Parity{};
    const std::optional<std::string> StopBits{};
    const std::optional<std::string> FlowControl{};
    const std::optional<std::string> Duplex{};
    const std::optional<std::string> Protocol{};
    const std::optional<std::int32_t> TcpPort{};
    const std::optional<std::int32_t> IdleTimeout{};
    const std::optional<bool> FifoEnabled{};
    const std::shared_ptr<const TunnelTemplateConfig> Tunneling{};
};

// Elements may be null (a JSON array may hold null); null lists and empty lists are different.
using SerialPortTemplateList = std::vector<std::shared_ptr<const SerialPortTemplateSection>>;

} // namespace orvik::records

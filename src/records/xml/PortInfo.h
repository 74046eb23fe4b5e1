#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/models/DeviceEnums.h"

namespace orvik::records
{

// One serial port's page ("p1", "p2", …) of an Ethernet-to-serial server. Immutable once read.
// The enum members hold whatever code the page sends, also one that names no member (0 when the
// element is missing).
struct PortInfo
{
    std::int32_t PortIndex = 0; // the port that was asked for, not read from the page
    std::int32_t BaudRate = 0;
    std::int32_t DataBits = 0;
    records::Parity Parity = static_cast<records::Parity>(0);
    records::StopBits StopBits = static_cast<records::StopBits>(0);
    records::FlowControl FlowControl = static_cast<records::FlowControl>(0);
    records::DuplexMode DuplexMode = records::DuplexMode::None;
    records::NetworkProtocol NetworkProtocol = records::NetworkProtocol::RawTcp;
    std::int32_t NetworkPortNumber = 0;
    std::int32_t ConnectionIdleTimeout = 0;
    TunnellingMode TunnelMode = TunnellingMode::Off;
    std::optional<std::string> ConnectedIp; // empty or 0.0.0.0: no client
    std::optional<std::string> TunnelDeviceIp;
    bool IsConnected = false;
    std::int32_t PortMode = 0; // 1 is RS422/485, anything else RS232
    bool OverrideAppSettings = false;
    bool FifoEnabled = false;
    std::optional<std::string> RemoteTunnelIp; // null when all four parts are 0
    std::int32_t RemoteTunnelPort = 0;

    friend bool operator==(const PortInfo&, const PortInfo&) = default;
    std::string ToString() const;
};

using PortInfoList = std::vector<PortInfo>;

std::ostream& operator<<(std::ostream& out, const PortInfo& port);

} // namespace orvik::records

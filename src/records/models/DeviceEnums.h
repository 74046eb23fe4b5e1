#pragma once

#include <cstdint>

#include "records/models/EnumTable.h"

namespace orvik::records
{

// The values are fixed: records carry them as numbers, and the serial-port ones are the codes
// the devices themselves use, so they are neither consecutive nor ascending everywhere.

// Product family, from the first two letters of the model number.
enum class DeviceFamily : std::int32_t
{
    KR = 0,
    TL = 1,
    QX = 2,
    NX = 3,
};

inline constexpr EnumNameTable<DeviceFamily, 4> DeviceFamilyNames{{
    {DeviceFamily::KR, "KR"},
    {DeviceFamily::TL, "TL"},
    {DeviceFamily::QX, "QX"},
    {DeviceFamily::NX, "NX"},
}};

constexpr const auto& NameTable(DeviceFamily) noexcept
{
    return DeviceFamilyNames;
}

// Role of a network neighbour, as the device classifier judges it.
enum class DeviceRole : std::int32_t
{
    Unknown = 0,
    Industrial = 1,
    Infrastructure = 2,
    Security = 3,
    Endpoint = 4,
    SmartHome = 5,
};

inline constexpr EnumNameTable<DeviceRole, 6> DeviceRoleNames{{
    {DeviceRole::Unknown, "Unknown"},
    {DeviceRole::Industrial, "Industrial"},
    {DeviceRole::Infrastructure, "Infrastructure"},
    {DeviceRole::Security, "Security"},
    {DeviceRole::Endpoint, "Endpoint"},
    {DeviceRole::SmartHome, "SmartHome"},
}};

constexpr const auto& NameTable(DeviceRole) noexcept
{
    return DeviceRoleNames;
}

// Reachability of a maker device; the service itself only ever sets Offline and Online.
enum class DeviceState : std::int32_t
{
    Offline = 0,
    Online = 1,
    StuckInUpgrade = 2,
    Assert = 3,
};

inline constexpr EnumNameTable<DeviceState, 4> DeviceStateNames{{
    {DeviceState::Offline, "Offline"},
    {DeviceState::Online, "Online"},
    {DeviceState::StuckInUpgrade, "StuckInUpgrade"},
    {DeviceState::Assert, "Assert"},
}};

constexpr const auto& NameTable(DeviceState) noexcept
{
    return DeviceStateNames;
}

// Activity of a maker device.
enum class DeviceStatus : std::int32_t
{
    Idle = 0,
    Busy = 1,
    Upgrading = 2,
};

inline constexpr EnumNameTable<DeviceStatus, 3> DeviceStatusNames{{
    {DeviceStatus::Idle, "Idle"},
    {DeviceStatus::Busy, "Busy"},
    {DeviceStatus::Upgrading, "Upgrading"},
}};

constexpr const auto& NameTable(DeviceStatus) noexcept
{
    return DeviceStatusNames;
}

// Network I/O protocol of an I/O module. There is deliberately no member 0.
enum class IoProtocol : std::int32_t
{
    AsciiTcp = 1,
    ModbusTcp = 2,
};

inline constexpr EnumNameTable<IoProtocol, 2> IoProtocolNames{{
    {IoProtocol::AsciiTcp, "AsciiTcp"},
    {IoProtocol::ModbusTcp, "ModbusTcp"},
}};

constexpr const auto& NameTable(IoProtocol) noexcept
{
    return IoProtocolNames;
}

// Serial parity, as the device's own code.
enum class Parity : std::int32_t
{
    None = 1,
    Odd = 2,
    Even = 3,
    Mark = 4,
    Space = 5,
};

inline constexpr EnumNameTable<Parity, 5> ParityNames{{
    {Parity::None, "None"},
    {Parity::Odd, "Odd"},
    {Parity::Even, "Even"},
    {Parity::Mark, "Mark"},
    {Parity::Space, "Space"},
}};

constexpr const auto& NameTable(Parity) noexcept
{
    return ParityNames;
}

// Serial stop bits, as the device's own code (so 1.5 is 3, not 2).
enum class StopBits : std::int32_t
{
    One = 1,
    OnePointFive = 3,
    Two = 2,
};

inline constexpr EnumNameTable<StopBits, 3> StopBitsNames{{
    {StopBits::One, "One"},
    {StopBits::OnePointFive, "OnePointFive"},
    {StopBits::Two, "Two"},
}};

constexpr const auto& NameTable(StopBits) noexcept
{
    return StopBitsNames;
}

// Serial flow control, as the device's own code.
enum class FlowControl : std::int32_t
{
    None = 1,
    CtsRts = 2,
    XonXoff = 3,
    DtrDsr = 4,
};

inline constexpr EnumNameTable<FlowControl, 4> FlowControlNames{{
    {FlowControl::None, "None"},
    {FlowControl::CtsRts, "CtsRts"},
    {FlowControl::XonXoff, "XonXoff"},
    {FlowControl::DtrDsr, "DtrDsr"},
}};

constexpr const auto& NameTable(FlowControl) noexcept
{
    return FlowControlNames;
}

// Serial duplex mode, as the device's own code.
enum class DuplexMode : std::int32_t
{
    None = 0,
    FullDuplex = 1,
    HalfDuplexAutoGating = 2,
    TransmitOnly = 3,
    ReceiveOnly = 4,
    Disabled = 5,
};

inline constexpr EnumNameTable<DuplexMode, 6> DuplexModeNames{{
    {DuplexMode::None, "None"},
    {DuplexMode::FullDuplex, "FullDuplex"},
    {DuplexMode::HalfDuplexAutoGating, "HalfDuplexAutoGating"},
    {DuplexMode::TransmitOnly, "TransmitOnly"},
    {DuplexMode::ReceiveOnly, "ReceiveOnly"},
    {DuplexMode::Disabled, "Disabled"},
}};

constexpr const auto& NameTable(DuplexMode) noexcept
{
    return DuplexModeNames;
}

// Network side of a serial port, as the device's own code.
enum class NetworkProtocol : std::int32_t
{
    RawTcp = 0,
    TelnetServer = 1,
    TelnetRfc2217Server = 2,
};

inline constexpr EnumNameTable<NetworkProtocol, 3> NetworkProtocolNames{{
    {NetworkProtocol::RawTcp, "RawTcp"},
    {NetworkProtocol::TelnetServer, "TelnetServer"},
    {NetworkProtocol::TelnetRfc2217Server, "TelnetRfc2217Server"},
}};

constexpr const auto& NameTable(NetworkProtocol) noexcept
{
    return NetworkProtocolNames;
}

// Serial tunnelling state of a port, as the device's own code (the device has no code 3).
enum class TunnellingMode : std::int32_t
{
    Off = 0,
    MasterOn = 1,
    MasterDisconnected = 2,
    SlaveOff = 4,
    SlaveOn = 5,
};

inline constexpr EnumNameTable<TunnellingMode, 5> TunnellingModeNames{{
    {TunnellingMode::Off, "Off"},
    {TunnellingMode::MasterOn, "MasterOn"},
    {TunnellingMode::MasterDisconnected, "MasterDisconnected"},
    {TunnellingMode::SlaveOff, "SlaveOff"},
    {TunnellingMode::SlaveOn, "SlaveOn"},
}};

constexpr const auto& NameTable(TunnellingMode) noexcept
{
    return TunnellingModeNames;
}

// Outcome of a device CGI command.
enum class CgiReturnCode : std::int32_t
{
    Success = 0,
    Failed = 1,
    Error = 2,
    Offline = 3,
    AccessDenied = 4,
    ServiceUnavailable = 5,
};

inline constexpr EnumNameTable<CgiReturnCode, 6> CgiReturnCodeNames{{
    {CgiReturnCode::Success, "Success"},
    {CgiReturnCode::Failed, "Failed"},
    {CgiReturnCode::Error, "Error"},
    {CgiReturnCode::Offline, "Offline"},
    {CgiReturnCode::AccessDenied, "AccessDenied"},
    {CgiReturnCode::ServiceUnavailable, "ServiceUnavailable"},
}};

constexpr const auto& NameTable(CgiReturnCode) noexcept
{
    return CgiReturnCodeNames;
}

} // namespace orvik::records

namespace orvik::json
{

// Records carry these as numbers. CgiReturnCode has no JSON form: its record is never written,
// and results built by hand write the member name.
template <> struct EnumNames<records::DeviceFamily> : records::NumericJsonEnum<records::DeviceFamily>
{
};
template <> struct EnumNames<records::DeviceRole> : records::NumericJsonEnum<records::DeviceRole>
{
};
template <> struct EnumNames<records::DeviceState> : records::NumericJsonEnum<records::DeviceState>
{
};
template <> struct EnumNames<records::DeviceStatus> : records::NumericJsonEnum<records::DeviceStatus>
{
};
template <> struct EnumNames<records::IoProtocol> : records::NumericJsonEnum<records::IoProtocol>
{
};
template <> struct EnumNames<records::Parity> : records::NumericJsonEnum<records::Parity>
{
};
template <> struct EnumNames<records::StopBits> : records::NumericJsonEnum<records::StopBits>
{
};
template <> struct EnumNames<records::FlowControl> : records::NumericJsonEnum<records::FlowControl>
{
};
template <> struct EnumNames<records::DuplexMode> : records::NumericJsonEnum<records::DuplexMode>
{
};
template <> struct EnumNames<records::NetworkProtocol> : records::NumericJsonEnum<records::NetworkProtocol>
{
};
template <> struct EnumNames<records::TunnellingMode> : records::NumericJsonEnum<records::TunnellingMode>
{
};

} // namespace orvik::json

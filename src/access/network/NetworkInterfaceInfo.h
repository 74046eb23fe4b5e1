#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "records/models/EnumTable.h"

namespace orvik::access
{

// The kind of an interface as an IANA ifType number (IANAifType-MIB), so that every system's own
// kinds map onto one scale. A value without a name here is kept as its number.
enum class NetworkInterfaceType : std::int32_t
{
    Unknown = 1,
    Ethernet = 6,
    TokenRing = 9,
    Fddi = 15,
    BasicIsdn = 20,
    PrimaryIsdn = 21,
    Ppp = 23,
    Loopback = 24,
    Ethernet3Megabit = 26,
    Slip = 28,
    Atm = 37,
    GenericModem = 48,
    FastEthernetT = 62,
    Isdn = 63,
    FastEthernetFx = 69,
    Wireless80211 = 71,
    AsymmetricDsl = 94,
    RateAdaptDsl = 95,
    SymmetricDsl = 96,
    VeryHighSpeedDsl = 97,
    IPOverAtm = 114,
    GigabitEthernet = 117,
    Tunnel = 131,
    MultiRateSymmetricDsl = 143,
    HighPerformanceSerialBus = 144,
    Wman = 237,
    Wwanpp = 243,
    Wwanpp2 = 244,
};

inline constexpr records::EnumNameTable<NetworkInterfaceType, 28> NetworkInterfaceTypeNames{{
    {NetworkInterfaceType::Unknown, "Unknown"},
    {NetworkInterfaceType::Ethernet, "Ethernet"},
    {NetworkInterfaceType::TokenRing, "TokenRing"},
    {NetworkInterfaceType::Fddi, "Fddi"},
    {NetworkInterfaceType::BasicIsdn, "BasicIsdn"},
    {NetworkInterfaceType::PrimaryIsdn, "PrimaryIsdn"},
    {NetworkInterfaceType::Ppp, "Ppp"},
    {NetworkInterfaceType::Loopback, "Loopback"},
    {NetworkInterfaceType::Ethernet3Megabit, "Ethernet3Megabit"},
    {NetworkInterfaceType::Slip, "Slip"},
    {NetworkInterfaceType::Atm, "Atm"},
    {NetworkInterfaceType::GenericModem, "GenericModem"},
    {NetworkInterfaceType::FastEthernetT, "FastEthernetT"},
    {NetworkInterfaceType::Isdn, "Isdn"},
    {NetworkInterfaceType::FastEthernetFx, "FastEthernetFx"},
    {NetworkInterfaceType::Wireless80211, "Wireless80211"},
    {NetworkInterfaceType::AsymmetricDsl, "AsymmetricDsl"},
    {NetworkInterfaceType::RateAdaptDsl, "RateAdaptDsl"},
    {NetworkInterfaceType::SymmetricDsl, "SymmetricDsl"},
    {NetworkInterfaceType::VeryHighSpeedDsl, "VeryHighSpeedDsl"},
    {NetworkInterfaceType::IPOverAtm, "IPOverAtm"},
    {NetworkInterfaceType::GigabitEthernet, "GigabitEthernet"},
    {NetworkInterfaceType::Tunnel, "Tunnel"},
    {NetworkInterfaceType::MultiRateSymmetricDsl, "MultiRateSymmetricDsl"},
    {NetworkInterfaceType::HighPerformanceSerialBus, "HighPerformanceSerialBus"},
    {NetworkInterfaceType::Wman, "Wman"},
    {NetworkInterfaceType::Wwanpp, "Wwanpp"},
    {NetworkInterfaceType::Wwanpp2, "Wwanpp2"},
}};

constexpr const auto& NameTable(NetworkInterfaceType) noexcept
{
    return NetworkInterfaceTypeNames;
}

// One IPv4 unicast address of one local interface that is up: an interface with two IPv4
// addresses is two of these with the same name.
struct NetworkInterfaceInfo
{
    // As the system shows it to users.
    std::string Name;
    boost::asio::ip::address IPv4Address;
    // Built from the address's on-link prefix length.
    boost::asio::ip::address SubnetMask;
    // The system's interface index; 0 when it gives none.
    std::int32_t InterfaceIndex = 0;
    bool SupportsMulticast = false;
    bool IsOperational = false;
    NetworkInterfaceType InterfaceType = NetworkInterfaceType::Unknown;
    // Typically the hardware or driver name.
    std::string Description;

    friend bool operator==(const NetworkInterfaceInfo&, const NetworkInterfaceInfo&) = default;

    // "NetworkInterfaceInfo { Name = eth0, IPv4Address = 192.168.1.5, …, InterfaceType = Ethernet,
    // Description = e1000e }": addresses dotted, booleans "True"/"False", the type by name (a
    // number without a name in decimal).
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const NetworkInterfaceInfo& info);

} // namespace orvik::access

template <> struct std::hash<orvik::access::NetworkInterfaceInfo>
{
    std::size_t operator()(const orvik::access::NetworkInterfaceInfo& info) const noexcept;
};

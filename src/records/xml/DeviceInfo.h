#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/models/McuClass.h"
#include "records/models/McuMetadata.h"
#include "records/models/SecretText.h"

namespace orvik::records
{

// The records of a device's information page ("devinfo.xml"). Immutable once read; the
// values are the device's own (codes and time-outs uninterpreted, texts exactly as sent).
// Written as the result of "device.config.read"; IoLinesConfig also as the line defaults of
// the I/O capability.

// Settings of the ASCII command protocol.
struct DconConfig
{
    std::int32_t Address = 0;
    std::int32_t TcpPort = 0;
    std::int32_t MaxConnections = 0;
    std::int32_t MaxConnectionsPerDevice = 0;
    std::int32_t IdleTimeout = 0;
    std::int32_t CounterUpdateDirection = 0;
    std::int32_t Checksum = 0;
    // Not on the page as the system reads it: 0 in every record read from a device.
    std::int32_t InputActiveState = 0;
    std::int32_t OutputActiveState = 0;
    std::int32_t GatewayBaudRate = 0;
    std::int32_t GatewayTimeout = 0;

    friend bool operator==(const DconConfig&, const DconConfig&) = default;
    std::string ToString() const;
};

struct ModbusConfig
{
    std::int32_t Address = 0;
    std::int32_t TcpPort = 0;
    std::int32_t MaxConnections = 0;
    std::int32_t MaxConnectionsPerDevice = 0;
    std::int32_t IdleTimeout = 0;
    std::int32_t ConnectionPolicy = 0;
    std::int32_t MessageTimeout = 0;
    std::int32_t BaudRate = 0;
    std::int32_t CommandTimeout = 0;
    std::int32_t WatchdogEnabled = 0; // the device's number, not a flag
    std::int32_t WatchdogTimeout = 0;
    std::int32_t DataFormat = 0;

    friend bool operator==(const ModbusConfig&, const ModbusConfig&) = default;
    std::string ToString() const;
};

// Default and emergency-stop values of the I/O lines, as the device writes them.
struct IoLinesConfig
{
    std::optional<std::string> PowerOnValues;
    std::optional<std::string> SafeValues;
    std::optional<std::string> EStopValues;
    std::optional<std::string> EStopLine;
    std::optional<std::string> EStopDirection;

    friend bool operator==(const IoLinesConfig&, const IoLinesConfig&) = default;
    std::string ToString() const;
};

using MacTextList = std::vector<std::string>;

// The one shared empty list that records built without MAC lists hold.
const std::shared_ptr<const MacTextList>& EmptyMacTextList();

struct SecurityConfig
{
    std::optional<std::string> AdminUserName;
    SecretText AdminPassword; // written as null, masked in text
    bool AdminMacFilterEnabled = false;
    // The pieces of the administrator's one MAC text (normally its six octets); joined without
    // separator they give the address. Never null; compared by identity, like every list held
    // by a record.
    std::shared_ptr<const MacTextList> AdminMacAddresses = EmptyMacTextList();
    std::optional<std::string> UserName;
    SecretText UserPassword; // written as null, masked in text
    bool UserMacFilterEnabled = false;
    // Whole MAC texts, at most 32, as the device wrote them. Never null.
    std::shared_ptr<const MacTextList> UserMacAddresses = EmptyMacTextList();
    std::int32_t Challenge = 0; // 0 Basic, 1 Digest
    std::int32_t Reset = 0;     // 0 everybody may reset, 1 administrator only

    friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
    std::string ToString() const;
};

struct DeviceInfo
{
    std::optional<std::string> DeviceModel;
    std::optional<std::string> DeviceModelVariant;
    std::optional<std::string> FirmwareVersion;
    std::optional<std::string> FirmwareType; // "fwt" trimmed; null when missing or empty
    records::McuClass McuClass = records::McuClass::Unknown;
    std::optional<records::McuMetadata> McuMetadata;
    std::optional<std::string> FirmwareDate;
    std::optional<std::string> MacAddress; // exactly as the page sends it
    std::optional<std::string> UpTime;
    std::optional<std::string> VA;
    std::optional<std::string> VB;
    std::optional<std::string> V5;
    std::optional<std::string> V3V3;
    std::optional<std::string> Tc;
    std::optional<std::string> DeviceName;
    std::optional<std::string> Location;
    std::optional<std::string> CurrentIPAddress;
    bool IsDhcp = false; // "dhcp" is DHCP in any letter case
    std::optional<std::string> Subnet;
    std::optional<std::string> GatewayAddress;
    std::optional<std::string> Dns;
    std::int32_t WebServerPort = 0;
    bool CheckConnectivity = false;
    std::optional<std::string> CurrentProtocolString;
    std::int32_t NoOfDigitalOutputLines = 0;
    std::int32_t NoOfDigitalInputLines = 0;
    std::int32_t NoOfCurrentConnections = 0;
    // Entries separated by '|', each beginning with the client's address and ':'.
    std::optional<std::string> ListOfCurrentConnections;
    // A record read from a device always has all four.
    std::optional<DconConfig> Dcon;
    std::optional<ModbusConfig> Modbus;
    std::optional<IoLinesConfig> IoLines;
    std::optional<SecurityConfig> Security;
    std::int32_t NumberOfPorts = 0;

    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const DconConfig& config);
std::ostream& operator<<(std::ostream& out, const ModbusConfig& config);
std::ostream& operator<<(std::ostream& out, const IoLinesConfig& config);
std::ostream& operator<<(std::ostream& out, const SecurityConfig& config);
std::ostream& operator<<(std::ostream& out, const DeviceInfo& info);

} // namespace orvik::records

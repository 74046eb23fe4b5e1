#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "records/models/McuClass.h"
#include "records/models/McuMetadata.h"

namespace orvik::records
{

// What a maker device says about itself on its description page ("description.xml"): the
// UPnP device description plus the maker's firmware, addressing and line-count elements. Read
// by the device XML client; merged into a device by QuorvexDevice::ApplyDescription. Has no
// JSON form: it never leaves the process.
//
// Texts are exactly as the page sends them (null when the element is missing), except the MAC
// text, the cleaned device URL and the trimmed firmware type; integers are 0 when missing or
// unreadable.
struct DeviceDescription
{
    std::optional<std::string> IconUrl;      // "url": the first icon's link
    std::optional<std::string> DeviceName;   // "friendlyname"
    std::optional<std::string> MacAddress;   // "serialnumber" as MAC text, null when no MAC
    std::optional<std::string> Manufacturer; // "manufacturer"
    std::optional<std::string> ModelNumber;  // "modelnumber"; its first two letters give the family
    std::optional<std::string> Model;        // "modelname"
    std::optional<std::string> UniqueDeviceName; // "udn"
    std::optional<std::string> DeviceUrl;        // "presentationurl", a trailing ":80" removed
    std::optional<std::string> FirmwareVersion;  // "fwver", else "software"
    std::optional<std::string> FirmwareType;     // "fwt" trimmed; null when missing or empty
    records::McuClass McuClass = records::McuClass::Unknown;
    std::optional<records::McuMetadata> McuMetadata; // attributes of "fwt"
    std::optional<std::string> HardwareId;           // "x_hardwareid"
    std::int32_t NoOfPorts = 0;                      // serial ports
    std::optional<std::string> StaticIPAddress;      // "sip"
    std::optional<std::string> NetworkMask;          // "ipmask"
    std::optional<std::string> GatewayAddress;       // "gateway"
    bool IsDhcp = false;                             // "dhcp" is exactly "1"
    std::int32_t NoOfIOLines = 0;
    std::int32_t NoOfDigitalInputLines = 0;
    std::int32_t NoOfDigitalOutputLines = 0;
    std::int32_t CurrentNetworkIOProtocol = 0; // 2 is Modbus TCP, anything else ASCII
    std::int32_t CurrentNetworkIOProtocolTcpPort = 0;
    std::optional<std::string> UpgradeLink; // "upg"

    friend bool operator==(const DeviceDescription&, const DeviceDescription&) = default;

    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const DeviceDescription& description);

} // namespace orvik::records

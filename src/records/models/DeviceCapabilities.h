#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "records/models/DeviceEnums.h"
#include "records/xml/DeviceInfo.h"
#include "records/xml/PortInfo.h"

namespace orvik::records
{

// What a device offers. Each capability is an immutable value: build one with designated
// initialisers (members not given keep their defaults) and change it by copying and replacing
// members. Equality is member-wise; a list is compared by identity.

struct IOCapability
{
    std::int32_t DigitalInputCount = 0;
    std::int32_t DigitalOutputCount = 0;
    std::int32_t AnalogInputCount = 0;
    std::int32_t AnalogOutputCount = 0;
    std::int32_t TemperatureInputCount = 0;
    // As the device reports it, not the sum of the counts above.
    std::int32_t TotalIOLines = 0;
    // 0 (no member) until a description sets it.
    IoProtocol Protocol = static_cast<IoProtocol>(0);
    std::int32_t ProtocolTcpPort = 0;
    std::optional<IoLinesConfig> Config;

    friend bool operator==(const IOCapability&, const IOCapability&) = default;
    std::string ToString() const;
};

struct SerialCapability
{
    std::int32_t PortCount = 0;
    // A list of its own for every capability built without one.
    std::shared_ptr<const PortInfoList> Ports = std::make_shared<const PortInfoList>();

    friend bool operator==(const SerialCapability&, const SerialCapability&) = default;
    std::string ToString() const;
};

struct SwitchCapability
{
    std::int32_t PortCount = 0;

    friend bool operator==(const SwitchCapability&, const SwitchCapability&) = default;
    std::string ToString() const;
};

// The upgrade goes through the bootloader: BOOTP hands out the image name, TFTP serves it.
struct FirmwareUpgradeCapability
{
    std::optional<std::string> Method = "bootp-tftp";

    friend bool operator==(const FirmwareUpgradeCapability&, const FirmwareUpgradeCapability&) = default;
    std::string ToString() const;
};

struct RebootCapability
{
    std::optional<std::string> Method = "cgi";

    friend bool operator==(const RebootCapability&, const RebootCapability&) = default;
    std::string ToString() const;
};

struct LocateCapability
{
    std::optional<std::string> Method = "buzzer";

    friend bool operator==(const LocateCapability&, const LocateCapability&) = default;
    std::string ToString() const;
};

struct WebConfigCapability
{
    std::int32_t Port = 80;

    friend bool operator==(const WebConfigCapability&, const WebConfigCapability&) = default;
    std::string ToString() const;
};

// The capability set of one device: a capability is present when its member holds a value and
// absent when it is null. A plain value (copies share the immutable capabilities); the device
// hands out copies, so a set taken from a device never changes under its reader.
struct DeviceCapabilities
{
    std::shared_ptr<const IOCapability> IO;
    std::shared_ptr<const SerialCapability> Serial;
    std::shared_ptr<const SwitchCapability> Switch;
    std::shared_ptr<const FirmwareUpgradeCapability> FirmwareUpgrade;
    std::shared_ptr<const RebootCapability> Reboot;
    std::shared_ptr<const LocateCapability> Locate;
    std::shared_ptr<const WebConfigCapability> WebConfig;
};

std::ostream& operator<<(std::ostream& out, const IOCapability& capability);
std::ostream& operator<<(std::ostream& out, const SerialCapability& capability);
std::ostream& operator<<(std::ostream& out, const SwitchCapability& capability);
std::ostream& operator<<(std::ostream& out, const FirmwareUpgradeCapability& capability);
std::ostream& operator<<(std::ostream& out, const RebootCapability& capability);
std::ostream& operator<<(std::ostream& out, const LocateCapability& capability);
std::ostream& operator<<(std::ostream& out, const WebConfigCapability& capability);

} // namespace orvik::records

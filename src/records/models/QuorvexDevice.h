#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "records/models/DeviceCapabilities.h"
#include "records/models/DeviceEnums.h"
#include "records/models/McuClass.h"
#include "records/models/McuMetadata.h"
#include "records/xml/DeviceDescription.h"
#include "records/xml/LineInfo.h"
#include "service/time/DateTimeOffset.h"

namespace orvik::records
{

// Every member of a maker device at one moment, in the order of its JSON form. A plain value:
// what QuorvexDevice::Snapshot gives and what the device's JSON is written from.
struct QuorvexDeviceSnapshot
{
    // Six upper-case hex pairs joined by ':'; the registry key. A device without one is never
    // registered.
    std::optional<std::string> MacAddress;
    // Where the device was found and is reached; set by whoever builds the record.
    std::optional<boost::asio::ip::address> IPAddress;
    std::optional<std::string> ModelNumber;
    std::optional<std::string> Model;
    std::optional<std::string> ModelVariant; // nothing sets it
    std::optional<std::string> Manufacturer;
    std::optional<std::string> DeviceName;
    std::optional<std::string> UniqueDeviceName;
    std::optional<std::string> HardwareId;
    DeviceFamily Family = DeviceFamily::KR;
    std::optional<std::string> FirmwareVersion;
    records::McuClass McuClass = records::McuClass::Unknown;
    std::optional<records::McuMetadata> McuMetadata;
    std::optional<std::string> FirmwareType;
    std::optional<std::string> StaticIPAddress;
    std::optional<std::string> NetworkMask;
    std::optional<std::string> GatewayAddress;
    bool IsDhcp = false;
    // Where the device's XML and CGI pages answer.
    std::int32_t ConfigPort = 9000;
    std::int32_t WebPort = 80;
    DeviceCapabilities Capabilities;
    std::optional<std::string> IconUrl;
    std::optional<std::string> DeviceUrl;
    std::optional<std::string> UpgradeLink;
    records::DeviceState DeviceState = records::DeviceState::Offline;
    records::DeviceStatus DeviceStatus = records::DeviceStatus::Idle; // nothing changes it
    // SSDP-built records only.
    std::optional<std::string> UniqueServiceName;
    DateTimeOffset LastSeen;
    DateTimeOffset FirstAdded;
    bool ManuallyAdded = false;
    std::optional<std::string> NetworkInterfaceName;
    std::optional<std::string> NetworkInterfaceType; // "Wired", "WiFi" or "VPN"
    // The last line summary applied.
    std::shared_ptr<const records::LineInfo> LineInfo;
    bool FirmwareUpdateAvailable = false;
    bool FirmwareUpdateChecked = false;
    bool FirmwareUpdateKnown = false;
    std::optional<std::string> FirmwareUpdateFile; // nothing sets it
};

// One of the maker's devices: built by discovery, filled from its description page (and, for
// the KR family, its line summary), then shared by reference between the registry, events and
// handlers and updated in place. Two records are the same device only if they are the same
// object; there is no value equality and no text form.
//
// Thread safety: discovery, the health check, the event bridge, baseline capture and the RPC
// handlers read and write one record from their own threads. Every member is read and written
// under the record's lock, so a reader never sees half of a value; Snapshot and Update take the
// lock once for several members, so a serialized device is one consistent moment. The lock is
// held only to copy values, never while calling out.
class QuorvexDevice
{
public:
    QuorvexDevice() = default;
    explicit QuorvexDevice(QuorvexDeviceSnapshot values) : values_(std::move(values)) {}

    QuorvexDevice(const QuorvexDevice&) = delete;
    QuorvexDevice& operator=(const QuorvexDevice&) = delete;

    // All members at one moment.
    QuorvexDeviceSnapshot Snapshot() const
    {
        std::lock_guard lock(mutex_);
        return values_;
    }

    // Changes several members as one step: readers see all of the change or none of it.
    // `change` gets the members under the lock and must do nothing but set them.
    template <typename Change> void Update(Change&& change)
    {
        std::lock_guard lock(mutex_);
        std::forward<Change>(change)(values_);
    }

#define ORVIK_DEVICE_MEMBER(Type, Name)                                                                                \
    Type Name() const                                                                                                  \
    {                                                                                                                  \
        std::lock_guard lock(mutex_);                                                                                  \
        return values_.Name;                                                                                           \
    }                                                                                                                  \
    void Set##Name(Type value)                                                                                         \
    {                                                                                                                  \
        std::lock_guard lock(mutex_);                                                                                  \
        values_.Name = std::move(value);                                                                               \
    }

    ORVIK_DEVICE_MEMBER(std::optional<std::string>, MacAddress)
    ORVIK_DEVICE_MEMBER(std::optional<boost::asio::ip::address>, IPAddress)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, ModelNumber)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, Model)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, ModelVariant)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, Manufacturer)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, DeviceName)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, UniqueDeviceName)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, HardwareId)
    ORVIK_DEVICE_MEMBER(DeviceFamily, Family)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, FirmwareVersion)
    ORVIK_DEVICE_MEMBER(records::McuClass, McuClass)
    ORVIK_DEVICE_MEMBER(std::optional<records::McuMetadata>, McuMetadata)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, FirmwareType)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, StaticIPAddress)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, NetworkMask)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, GatewayAddress)
    ORVIK_DEVICE_MEMBER(bool, IsDhcp)
    ORVIK_DEVICE_MEMBER(std::int32_t, ConfigPort)
    ORVIK_DEVICE_MEMBER(std::int32_t, WebPort)
    ORVIK_DEVICE_MEMBER(DeviceCapabilities, Capabilities)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, IconUrl)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, DeviceUrl)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, UpgradeLink)
    ORVIK_DEVICE_MEMBER(records::DeviceState, DeviceState)
    ORVIK_DEVICE_MEMBER(records::DeviceStatus, DeviceStatus)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, UniqueServiceName)
    ORVIK_DEVICE_MEMBER(DateTimeOffset, LastSeen)
    ORVIK_DEVICE_MEMBER(DateTimeOffset, FirstAdded)
    ORVIK_DEVICE_MEMBER(bool, ManuallyAdded)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, NetworkInterfaceName)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, NetworkInterfaceType)
    ORVIK_DEVICE_MEMBER(std::shared_ptr<const records::LineInfo>, LineInfo)
    ORVIK_DEVICE_MEMBER(bool, FirmwareUpdateAvailable)
    ORVIK_DEVICE_MEMBER(bool, FirmwareUpdateChecked)
    ORVIK_DEVICE_MEMBER(bool, FirmwareUpdateKnown)
    ORVIK_DEVICE_MEMBER(std::optional<std::string>, FirmwareUpdateFile)

#undef ORVIK_DEVICE_MEMBER

    // Merges a parsed description page into the record and derives the family, the web port
    // and the capabilities. Capabilities are only ever added or replaced here, never removed.
    void ApplyDescription(const DeviceDescription& description);

    // Keeps the line summary and refreshes the I/O capability's counts from it: digital counts
    // only when the summary has some, analogue counts always.
    void ApplyLineInfo(const records::LineInfo& lineInfo);

    // The family named by the first two letters of a model number (ASCII case ignored); KR for
    // a missing or shorter model number and for letters that name no family.
    static DeviceFamily DetectFamily(std::optional<std::string_view> modelNumber);

    // The web port that a presentation URL names: the explicit port of an absolute URI, else
    // 80 for http and 443 for https; none for anything else.
    static std::optional<std::int32_t> WebPortOfUrl(std::string_view url);

private:
    mutable std::mutex mutex_;
    QuorvexDeviceSnapshot values_;
};

} // namespace orvik::records

#pragma once

// Kept apart from QuorvexDevice.h so that the record's users need no JSON library.

#include "records/models/DeviceCapabilitiesJson.h"
#include "records/models/McuMetadataJson.h"
#include "records/models/QuorvexDevice.h"
#include "records/xml/LineInfoJson.h"
#include "service/json/JsonForm.h"

#include <string_view>
#include <tuple>

template <> struct orvik::json::JsonForm<orvik::records::QuorvexDeviceSnapshot>
{
    using D = orvik::records::QuorvexDeviceSnapshot;
    static constexpr std::string_view Name = "QuorvexDevice";
    static constexpr auto Members = std::make_tuple(
        Member("MacAddress", &D::MacAddress), Member("IPAddress", &D::IPAddress), Member("ModelNumber", &D::ModelNumber),
        Member("Model", &D::Model), Member("ModelVariant", &D::ModelVariant), Member("Manufacturer", &D::Manufacturer),
        Member("DeviceName", &D::DeviceName), Member("UniqueDeviceName", &D::UniqueDeviceName),
        Member("HardwareId", &D::HardwareId), Member("Family", &D::Family),
        Member("FirmwareVersion", &D::FirmwareVersion), Member("McuClass", &D::McuClass),
        Member("McuMetadata", &D::McuMetadata), Member("FirmwareType", &D::FirmwareType),
        Member("StaticIPAddress", &D::StaticIPAddress), Member("NetworkMask", &D::NetworkMask),
        Member("GatewayAddress", &D::GatewayAddress), Member("IsDhcp", &D::IsDhcp), Member("ConfigPort", &D::ConfigPort),
        Member("WebPort", &D::WebPort), Member("Capabilities", &D::Capabilities), Member("IconUrl", &D::IconUrl),
        Member("DeviceUrl", &D::DeviceUrl), Member("UpgradeLink", &D::UpgradeLink),
        Member("DeviceState", &D::DeviceState), Member("DeviceStatus", &D::DeviceStatus),
        Member("UniqueServiceName", &D::UniqueServiceName), Member("LastSeen", &D::LastSeen),
        Member("FirstAdded", &D::FirstAdded), Member("ManuallyAdded", &D::ManuallyAdded),
        Member("NetworkInterfaceName", &D::NetworkInterfaceName),
        Member("NetworkInterfaceType", &D::NetworkInterfaceType), Member("LineInfo", &D::LineInfo),
        Member("FirmwareUpdateAvailable", &D::FirmwareUpdateAvailable),
        Member("FirmwareUpdateChecked", &D::FirmwareUpdateChecked),
        Member("FirmwareUpdateKnown", &D::FirmwareUpdateKnown), Member("FirmwareUpdateFile", &D::FirmwareUpdateFile));
};

namespace orvik::records
{

// Lets json::ToJson and json::ToValue take a device directly, also through a shared_ptr or in a
// list of them (found by argument-dependent lookup from the record writer): each device is
// written from one snapshot taken under its lock.
template <typename Writer> void WriteJson(Writer& writer, const QuorvexDevice& device)
{
    json::WriteJson(writer, device.Snapshot());
}

} // namespace orvik::records

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/templates/IoTemplateSection.h"
#include "records/templates/SerialPortTemplateSection.h"
#include "service/time/DateTimeOffset.h"

namespace orvik::records
{

// A configuration template: a header and up to six optional sections, each an immutable object
// made in one step (see IoTemplateSection.h). A null section means the template does not include
// it; a null value inside a section means the template fixes no value for that setting.
//
// Make one with designated initialisers; members not named are null and Version is 1:
//     auto made = std::make_shared<const DeviceTemplate>(DeviceTemplate{.Network = network, .Family = "KR"});
// The JSON reader (DeviceTemplateJson.h) instead gives Version 0 when "version" is absent: it
// builds the object from the values read, all members at once.

// Elements may be null (a JSON array may hold null); null lists and empty lists are different.
using TemplateStringList = std::vector<std::optional<std::string>>;

// The device a template was captured from. Applying and comparing ignore it.
struct DeviceIdentitySection
{
    const std::optional<std::string> Mac{};
    const std::optional<std::string> Ip{};
    const std::optional<std::string> Model{};
    const std::optional<std::string> ModelVariant{};
    const std::optional<std::string> FirmwareVersion{};
    const std::optional<std::string> FirmwareType{};
    const std::optional<std::string> FirmwareDate{};
};

// IP configuration, web server port and UPnP. Addresses are dotted IPv4 text.
struct NetworkTemplateSection
{
    const std::optional<bool> Dhcp{};
    const std::optional<std::string> StaticIp{};
    const std::optional<std::string> Subnet{};
    const std::optional<std::string> Gateway{};
    const std::optional<std::string> Dns{};
    const std::optional<std::int32_t> WebPort{};
    const std::optional<bool> Upnp{};
};

// Device name, location and connectivity check.
struct DeviceTemplateSection
{
    const std::optional<std::string> Name{};
    const std::optional<std::string> Location{};
    const std::optional<bool> CheckConnectivity{};
};

// Accounts, passwords, MAC filters, authentication scheme and reset protection. A captured
// section never holds a password, only whether one is set; a password is present only in a
// template that a client supplies to be applied.
struct SecurityTemplateSection
{
    const std::optional<std::string> AdminUsername{};
    const std::optional<std::string> AdminPassword{};
    const std::optional<std::string> UserUsername{};
    const std::optional<std::string> UserPassword{};
    const std::optional<bool> AdminPasswordSet{};
    const std::optional<bool> UserPasswordSet{};
    const std::optional<bool> AdminMacFilterEnabled{};
    // Twelve hex digits without separators.
    const std::optional<std::string> AdminMacAddress{};
    const std::optional<bool> UserMacFilterEnabled{};
    const std::shared_ptr<const TemplateStringList> UserMacAddresses{};
    // "Basic" or "Digest".
    const std::optional<std::string> Authentication{};
    // "Everybody" or "AdminOnly".
    const std::optional<std::string> ResetProtection{};
};

// The only format version the system makes and accepts as valid.
inline constexpr std::int32_t CurrentTemplateVersion = 1;

struct DeviceTemplate
{
    const std::shared_ptr<const DeviceIdentitySection> Identity{};
    const std::shared_ptr<const NetworkTemplateSection> Network{};
    const std::shared_ptr<const DeviceTemplateSection> Device{};
    const std::shared_ptr<const SecurityTemplateSection> Security{};
    const std::shared_ptr<const IoTemplateSection> Io{};
    const std::shared_ptr<const SerialPortTemplateList> SerialPorts{};
    // Never null.
    const std::int32_t Version = CurrentTemplateVersion;
    // A DeviceFamily member name: "KR", "TL", "QX" or "NX". Null places no restriction.
    const std::optional<std::string> Family{};
    // Model numbers such as "KR-131"; null or empty places no restriction.
    const std::shared_ptr<const TemplateStringList> CompatibleModels{};
    // Free text for the user; nothing in the system reads it.
    const std::optional<std::string> Description{};
    const std::optional<DateTimeOffset> CreatedAt{};
};

} // namespace orvik::records

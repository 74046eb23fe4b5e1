#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::discovery::ssdp
{

// What discovery reads from another device's UPnP description document: the first "device"
// element's direct "friendlyName", "manufacturer" and "modelName".
struct GenericDeviceDescription
{
    std::optional<std::string> FriendlyName;
    std::optional<std::string> Manufacturer;
    std::optional<std::string> Model;

    friend bool operator==(const GenericDeviceDescription&, const GenericDeviceDescription&) = default;

    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const GenericDeviceDescription& description);

// Null for a body that is no well-formed XML or has no "device" element in the root element's
// default namespace (no namespace when the root declares none). Names are the elements' whole
// text, untrimmed. Never throws; no DTD, no network, the reader's default entity limits.
std::optional<GenericDeviceDescription> ParseUpnpDescription(std::string_view body) noexcept;

} // namespace orvik::discovery::ssdp

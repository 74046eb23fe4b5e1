#pragma once

#include <cstddef>

// The most each caller of INetworkProvider::GetAsync reads of one response body. A host on the
// LAN answers whatever it likes, and an endless body must not exhaust the service's memory; a
// body past the limit fails the request (ResponseBodyTooLargeError). Each limit is far above
// what a well-behaved peer sends for that page.
namespace orvik::access::HttpBodyLimits
{

inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = 1024 * KiB;

// A device's XML configuration pages ("description.xml", "devinfo.xml", "lineinfo.xml", ports).
inline constexpr std::size_t DeviceXmlPage = 1 * MiB;
// The answer of a device CGI command.
inline constexpr std::size_t DeviceCgiAnswer = 256 * KiB;
// The UPnP description document of any device that answered discovery.
inline constexpr std::size_t UpnpDescription = 1 * MiB;
// The root page of a LAN device, read for its title; web interfaces inline a lot.
inline constexpr std::size_t PageTitle = 4 * MiB;
// The firmware manifest from the update server.
inline constexpr std::size_t FirmwareManifest = 4 * MiB;
// One firmware image; the devices' flash is far smaller.
inline constexpr std::size_t FirmwareImage = 64 * MiB;

} // namespace orvik::access::HttpBodyLimits

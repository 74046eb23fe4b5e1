#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvik::discovery::wsd
{

inline constexpr std::string_view MulticastAddressText = "239.255.255.250";
inline constexpr std::uint16_t MulticastPort = 3702;

// The four namespaces a ProbeMatch may be written in. We ask in the April 2005 version with the
// August 2004 addressing and accept answers in either version with either addressing.
inline constexpr std::string_view AddressingNamespace2004 = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view AddressingNamespaceW3c = "http://www.w3.org/2005/08/addressing";
inline constexpr std::string_view DiscoveryNamespace2005 = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
inline constexpr std::string_view DiscoveryNamespace2009 = "http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01";

// The one message the service sends.
class WsDiscoveryMessage
{
public:
    WsDiscoveryMessage() = delete;

    // Every probe is 485 bytes of ASCII.
    static constexpr std::size_t ProbeSize = 485;

    // A Probe without Types or Scopes, so every target service matches it, carrying a new
    // random (version 4) message id. Stateless; any thread. Throws std::system_error only when
    // the system's random source fails, which a running Linux never does.
    static std::vector<std::uint8_t> CreateProbe();
};

} // namespace orvik::discovery::wsd

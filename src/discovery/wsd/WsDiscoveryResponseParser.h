#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::discovery::wsd
{

// One ProbeMatch as received; a member is null when its element was missing.
struct WsDiscoveryResponse
{
    // The endpoint reference's address exactly as received, blanks included.
    std::optional<std::string> EndpointAddress;
    // The three lists as the device wrote them (space-separated), trimmed.
    std::optional<std::string> Types;
    std::optional<std::string> XAddrs;
    std::optional<std::string> Scopes;

    friend bool operator==(const WsDiscoveryResponse&, const WsDiscoveryResponse&) = default;

    // "WsDiscoveryResponse { EndpointAddress = …, Types = …, XAddrs = …, Scopes = … }"
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const WsDiscoveryResponse& response);

// Reads the ProbeMatch elements of one datagram's text. Sans I/O, stateless, any thread.
class WsDiscoveryResponseParser
{
public:
    WsDiscoveryResponseParser() = delete;

    // One record per ProbeMatch, the April 2005 ones first, each version in document order.
    // Elements count by namespace URI and local name alone; no header (Action, RelatesTo) is
    // read, so a match is taken whatever probe it answers. Never throws: text that is not one
    // well-formed document, or that has a document type declaration (which SOAP forbids, and
    // which is where entity bombs and external entities live), gives an empty list. The text
    // is read as UTF-8 whatever its XML declaration names.
    static std::vector<WsDiscoveryResponse> TryParse(std::string_view text);
};

} // namespace orvik::discovery::wsd

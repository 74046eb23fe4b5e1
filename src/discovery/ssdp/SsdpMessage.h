#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace orvik::discovery::ssdp
{

// The SSDP group and port that every search goes to.
inline constexpr std::string_view MulticastAddressText = "239.255.255.250";
inline constexpr std::uint16_t MulticastPort = 1900;

// The search targets of the maker's two searchable families, and of every device.
inline constexpr std::string_view KrSearchTarget = "urn:schemas-upnp-org:device:QuorvexKR:1";
inline constexpr std::string_view TlSearchTarget = "urn:schemas-upnp-org:device:QuorvexTL:1";
inline constexpr std::string_view AllSearchTarget = "ssdp:all";

// One search request: a label for the logs ("KR", "TL", "ALL") and the datagram itself. The bytes
// are shared and never change, so a sender may keep sending the same array.
struct SsdpSearchEntry
{
    std::string_view Label;
    std::shared_ptr<const std::vector<std::uint8_t>> Datagram;
};

// Builds the search requests; stateless, callable from any thread. Every call builds new arrays.
class SsdpMessage
{
public:
    SsdpMessage() = delete;

    // "KR", then "TL".
    static std::vector<SsdpSearchEntry> CreateSearchMessages();
    // "KR", "TL", then "ALL".
    static std::vector<SsdpSearchEntry> CreateBroadSearchMessages();
    // The datagram for one search target.
    static std::shared_ptr<const std::vector<std::uint8_t>> BuildSearch(std::string_view searchTarget);
};

} // namespace orvik::discovery::ssdp

#include "discovery/ssdp/SsdpMessage.h"

#include <string>

namespace orvik::discovery::ssdp
{

std::shared_ptr<const std::vector<std::uint8_t>> SsdpMessage::BuildSearch(std::string_view searchTarget)
{
    // Header names and spacing are what the maker's devices were built against: no blank after
    // the colons, "Man" in mixed case, and no further headers.
    std::string text;
    text += "M-SEARCH * HTTP/1.1\r\n";
    text += "HOST:239.255.255.250:1900\r\n";
    text += "ST:";
    text += searchTarget;
    text += "\r\n";
    text += "Man:\"ssdp:discover\"\r\n";
    text += "MX:3\r\n";
    text += "\r\n\r\n";
    return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

std::vector<SsdpSearchEntry> SsdpMessage::CreateSearchMessages()
{
    return {{"KR", BuildSearch(KrSearchTarget)}, {"TL", BuildSearch(TlSearchTarget)}};
}

std::vector<SsdpSearchEntry> SsdpMessage::CreateBroadSearchMessages()
{
    std::vector<SsdpSearchEntry> entries = CreateSearchMessages();
    entries.push_back({"ALL", BuildSearch(AllSearchTarget)});
    return entries;
}

} // namespace orvik::discovery::ssdp

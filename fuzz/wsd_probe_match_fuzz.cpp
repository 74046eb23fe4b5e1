// Any datagram through the WS-Discovery path as the adapter takes it: decoded as UTF-8, parsed,
// each match's scopes read, and the neighbours built. Nothing may fail, every text kept is valid
// UTF-8, and no datagram gives more records than it spells "ProbeMatch": a match cannot come
// from anywhere but the datagram's own element names.
#include "discovery/adapters/WsDiscoveryAdapter.h"
#include "discovery/wsd/ScopeText.h"
#include "discovery/wsd/WsDiscoveryResponseParser.h"
#include "records/models/NeighborDevice.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

namespace
{

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "wsd_probe_match_fuzz: %s\n", what);
    std::abort();
}

bool ValidUtf8(const std::string& text)
{
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return orvik::discovery::wsd::DecodeUtf8Lossy(bytes) == text;
}

std::size_t Occurrences(const std::string& text, std::string_view word)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvik::discovery;
    const std::string text = wsd::DecodeUtf8Lossy(std::span(data, size));
    if (!ValidUtf8(text))
        Fail("the decoded datagram is not valid UTF-8");

    const auto responses = wsd::WsDiscoveryResponseParser::TryParse(text);
    if (responses.size() > Occurrences(text, "ProbeMatch"))
        Fail("more records than the text spells ProbeMatch");
    for (const auto& response : responses)
    {
        for (const std::string_view marker : {WsDiscoveryAdapter::NameMarker, WsDiscoveryAdapter::ManufacturerMarker,
                                              WsDiscoveryAdapter::HardwareMarker})
        {
            const auto value = WsDiscoveryAdapter::ExtractScopeValue(response.Scopes, marker);
            if (value && !ValidUtf8(*value))
                Fail("a scope value that is not valid UTF-8");
        }
        (void)response.ToString();
    }
    const auto neighbors =
        WsDiscoveryAdapter::ProcessResponse(text, boost::asio::ip::make_address("192.0.2.7"), orvik::DateTimeOffset());
    if (neighbors.size() != responses.size())
        Fail("not one neighbour per record");
    for (const auto& neighbor : neighbors)
    {
        if (neighbor->IpAddress() != "192.0.2.7")
            Fail("a neighbour away from its sender");
        if (neighbor->ServicesList().size() > 64)
            Fail("more services than a neighbour keeps");
    }
    return 0;
}

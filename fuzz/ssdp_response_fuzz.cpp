// Any datagram text through the SSDP reply parser, decoded as the adapter decodes it. The parser
// must never fail, and what it keeps must hold whatever the datagram said: a location is an
// absolute URI that parses to itself again, a byebye carries a USN and no location, and every
// text kept comes from the datagram, trimmed (the USN at its start).
#include "discovery/adapters/SsdpDiscoveryAdapter.h"
#include "discovery/ssdp/SsdpResponseParser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/url/parse.hpp>

namespace
{

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "ssdp_response_fuzz: %s\n", what);
    std::abort();
}

bool Trimmed(const std::string& text)
{
    constexpr std::string_view blanks = " \t\n\v\f\r";
    return text.empty() || (blanks.find(text.front()) == std::string_view::npos &&
                            blanks.find(text.back()) == std::string_view::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvik::discovery;
    std::string text(size, '?');
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] < 128)
            text[i] = static_cast<char>(data[i]);

    const auto sender = boost::asio::ip::make_address("192.0.2.7");
    const auto response = ssdp::SsdpResponseParser::Parse(text, sender);
    if (!response)
        return 0;
    if (response->SenderAddress != sender)
        Fail("the sender changed");
    if (response->Location)
    {
        const std::string location(response->Location->buffer());
        const auto again = boost::urls::parse_absolute_uri(location);
        if (!again || again->buffer() != location)
            Fail("a location is no absolute URI or does not parse to itself");
        if (text.find(location) == std::string::npos)
            Fail("a location that the datagram does not hold");
        if (response->IsByeBye)
            Fail("a byebye with a location");
        (void)SsdpDiscoveryAdapter::LocationPort(*response->Location);
    }
    if (response->IsByeBye && !response->UniqueServiceName)
        Fail("a byebye without a USN");
    if (const auto& type = response->ServiceType; type && (!Trimmed(*type) || text.find(*type) == std::string::npos))
        Fail("a kept service type is not trimmed or not from the datagram");
    // The USN is trimmed and then cut before its first "::", so it may end in the blanks that stood
    // before the cut; it never starts with one.
    if (const auto& usn = response->UniqueServiceName;
        usn && ((!usn->empty() && !Trimmed(usn->substr(0, 1))) || text.find(*usn) == std::string::npos))
        Fail("a kept USN starts with a blank or is not from the datagram");
    if (const auto mac = SsdpDiscoveryAdapter::MacFromUsn(response->UniqueServiceName); mac && mac->size() != 17)
        Fail("a MAC that is not six pairs");
    (void)SsdpDiscoveryAdapter::IsQuorvexResponse(*response);
    (void)response->ToString();
    return 0;
}

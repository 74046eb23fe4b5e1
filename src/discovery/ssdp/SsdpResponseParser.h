#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>

namespace orvik::discovery::ssdp
{

// One received search response or byebye, as far as discovery uses it.
struct SsdpResponse
{
    // "ST:" of a response, "NT:" of a byebye.
    std::optional<std::string> ServiceType;
    // "uuid:<uuid>" as a rule: the USN cut before its first "::".
    std::optional<std::string> UniqueServiceName;
    // Only an absolute URI (scheme, no fragment) with a port in 0..65535; never in a byebye.
    std::optional<boost::urls::url> Location;
    bool IsByeBye = false;
    boost::asio::ip::address SenderAddress;

    friend bool operator==(const SsdpResponse& a, const SsdpResponse& b);

    // "SsdpResponse { ServiceType = …, UniqueServiceName = …, Location = …, IsByeBye = False,
    // SenderAddress = … }"
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const SsdpResponse& response);

// Reads one datagram's text. Sans I/O, stateless, any thread; never throws for any text, and
// runs in time linear in the text's length. The start line is never read: a text that names a
// byebye (it holds "NT:", "USN:" and "ssdp:byebye") is read as one, any other text holding
// "ST:" (also inside "HOST:") as a search response, anything else gives null.
class SsdpResponseParser
{
public:
    SsdpResponseParser() = delete;

    static std::optional<SsdpResponse> Parse(std::string_view text, const boost::asio::ip::address& sender);

    // The trimmed value of the first header line that starts with `name` (its colon included),
    // ignoring ASCII case; a line ends at CR LF only. Absent when no line starts with it.
    static std::optional<std::string_view> ExtractHeaderValue(std::string_view text, std::string_view name);
    // The USN: from its first "uuid:" on when it has one, cut before "::".
    static std::optional<std::string> ExtractUsn(std::string_view text);
    static std::optional<boost::urls::url> ExtractLocation(std::string_view text);
    // The rule ExtractLocation applies to a header value.
    static std::optional<boost::urls::url> ParseAbsoluteLocation(std::string_view value);
};

// Finds `needle` in `text` ignoring ASCII case; npos when absent.
std::size_t FindAsciiNoCase(std::string_view text, std::string_view needle, std::size_t from = 0) noexcept;

} // namespace orvik::discovery::ssdp

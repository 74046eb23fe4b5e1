#include "discovery/ssdp/SsdpResponseParser.h"

#include "records/models/RecordText.h"

#include <ostream>

#include <boost/url/parse.hpp>

namespace orvik::discovery::ssdp
{
namespace
{

constexpr char FoldAscii(char c) noexcept
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr std::string_view Whitespace = " \t\n\v\f\r";

std::string_view Trim(std::string_view text) noexcept
{
    const std::size_t first = text.find_first_not_of(Whitespace);
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(Whitespace);
    return text.substr(first, last - first + 1);
}

// From `start` to the next CR LF, or to the end.
std::string_view RestOfLine(std::string_view text, std::size_t start) noexcept
{
    const std::size_t end = text.find("\r\n", start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string_view CutBeforeDoubleColon(std::string_view value) noexcept
{
    const std::size_t cut = value.find("::");
    return cut == std::string_view::npos ? value : value.substr(0, cut);
}

} // namespace

std::size_t FindAsciiNoCase(std::string_view text, std::string_view needle, std::size_t from) noexcept
{
    // The needles are a handful of header names, so the naive scan stays linear in the text.
    if (needle.size() > text.size())
        return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
    {
        std::size_t k = 0;
        while (k < needle.size() && FoldAscii(text[i + k]) == FoldAscii(needle[k]))
            ++k;
        if (k == needle.size())
            return i;
    }
    return std::string_view::npos;
}

bool operator==(const SsdpResponse& a, const SsdpResponse& b)
{
    const bool sameLocation = a.Location.has_value() == b.Location.has_value() &&
                              (!a.Location || a.Location->buffer() == b.Location->buffer());
    return a.ServiceType == b.ServiceType && a.UniqueServiceName == b.UniqueServiceName && sameLocation &&
           a.IsByeBye == b.IsByeBye && a.SenderAddress == b.SenderAddress;
}

std::string SsdpResponse::ToString() const
{
    records::RecordText text("SsdpResponse");
    text.Add("ServiceType", ServiceType).Add("UniqueServiceName", UniqueServiceName);
    text.Add("Location", Location ? std::optional<std::string>(std::string(Location->buffer())) : std::nullopt);
    text.Add("IsByeBye", std::string_view(IsByeBye ? "True" : "False"));
    text.Add("SenderAddress", SenderAddress.to_string());
    return text.Finish();
}

std::ostream& operator<<(std::ostream& out, const SsdpResponse& response)
{
    return out << response.ToString();
}

std::optional<std::string_view> SsdpResponseParser::ExtractHeaderValue(std::string_view text, std::string_view name)
{
    std::size_t from = 0;
    while (true)
    {
        const std::size_t at = FindAsciiNoCase(text, name, from);
        if (at == std::string_view::npos)
            return std::nullopt;
        if (at == 0 || text[at - 1] == '\n')
            return Trim(RestOfLine(text, at + name.size()));
        from = at + 1;
    }
}

std::optional<std::string> SsdpResponseParser::ExtractUsn(std::string_view text)
{
    const std::size_t usn = FindAsciiNoCase(text, "USN:");
    if (usn == std::string_view::npos)
        return std::nullopt;
    const std::size_t uuid = FindAsciiNoCase(text, "uuid:", usn);
    if (uuid != std::string_view::npos)
        return std::string(CutBeforeDoubleColon(Trim(RestOfLine(text, uuid))));
    const std::string_view value = CutBeforeDoubleColon(Trim(RestOfLine(text, usn + 4)));
    if (value.empty())
        return std::nullopt;
    return std::string(value);
}

std::optional<boost::urls::url> SsdpResponseParser::ParseAbsoluteLocation(std::string_view value)
{
    auto parsed = boost::urls::parse_absolute_uri(value);
    if (!parsed)
        return std::nullopt;
    // The grammar takes any run of digits as a port; a number no port can be is no address.
    if (parsed->has_port())
    {
        const std::string_view port = parsed->port();
        if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535))
            return std::nullopt;
    }
    return boost::urls::url(*parsed);
}

std::optional<boost::urls::url> SsdpResponseParser::ExtractLocation(std::string_view text)
{
    const std::optional<std::string_view> value = ExtractHeaderValue(text, "LOCATION:");
    if (!value)
        return std::nullopt;
    return ParseAbsoluteLocation(*value);
}

std::optional<SsdpResponse> SsdpResponseParser::Parse(std::string_view text, const boost::asio::ip::address& sender)
{
    if (text.empty())
        return std::nullopt;

    const bool byeBye = FindAsciiNoCase(text, "NT:") != std::string_view::npos &&
                        FindAsciiNoCase(text, "USN:") != std::string_view::npos &&
                        FindAsciiNoCase(text, "ssdp:byebye") != std::string_view::npos;
    if (byeBye)
    {
        std::optional<std::string> usn = ExtractUsn(text);
        if (!usn)
            return std::nullopt;
        SsdpResponse response;
        if (const auto nt = ExtractHeaderValue(text, "NT:"))
            response.ServiceType = std::string(*nt);
        response.UniqueServiceName = std::move(usn);
        response.IsByeBye = true;
        response.SenderAddress = sender;
        return response;
    }

    if (FindAsciiNoCase(text, "ST:") == std::string_view::npos)
        return std::nullopt;

    SsdpResponse response;
    response.UniqueServiceName = ExtractUsn(text);
    response.Location = ExtractLocation(text);
    if (const auto st = ExtractHeaderValue(text, "ST:"))
        response.ServiceType = std::string(*st);
    response.SenderAddress = sender;
    return response;
}

} // namespace orvik::discovery::ssdp

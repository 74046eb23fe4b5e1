#include "service/json/IpAddressJson.h"

#include "service/json/JsonError.h"
#include "service/json/JsonWriter.h"

#include <arpa/inet.h>
#include <charconv>

#include <boost/json/value.hpp>

namespace orvik::json {

std::string IpAddressText(const boost::asio::ip::address& address)
{
    if (address.is_v4())
        return address.to_v4().to_string();

    // Asio would put the interface name after a link-local address; the text must carry the
    // number alone.
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    char buffer[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
    std::string text(buffer);
    if (v6.scope_id() != 0)
    {
        text.push_back('%');
        text += std::to_string(v6.scope_id());
    }
    return text;
}

void WriteIpAddress(JsonWriter& writer, const std::optional<boost::asio::ip::address>& address)
{
    if (address)
        writer.String(IpAddressText(*address));
    else
        writer.Null();
}

boost::asio::ip::address ParseIpAddress(std::string_view text)
{
    const auto fail = [&]() -> boost::asio::ip::address {
        throw FormatError("'" + std::string(text) + "' is not a valid IP address");
    };

    const auto percent = text.find('%');
    boost::system::error_code ec;
    if (percent == std::string_view::npos)
    {
        auto address = boost::asio::ip::make_address(std::string(text), ec);
        return ec ? fail() : address;
    }

    const std::string_view scopeText = text.substr(percent + 1);
    unsigned long scope = 0;
    const auto [end, scopeEc] = std::from_chars(scopeText.data(), scopeText.data() + scopeText.size(), scope);
    if (scopeText.empty() || scopeEc != std::errc() || end != scopeText.data() + scopeText.size() ||
        scope > 0xFFFFFFFFul)
        return fail();
    auto v6 = boost::asio::ip::make_address_v6(std::string(text.substr(0, percent)), ec);
    if (ec)
        return fail();
    v6.scope_id(static_cast<boost::asio::ip::scope_id_type>(scope));
    return v6;
}

std::optional<boost::asio::ip::address> ReadIpAddress(const boost::json::value& value)
{
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        throw JsonError("An IP address must be a JSON string");
    const auto& s = value.get_string();
    return ParseIpAddress(std::string_view(s.data(), s.size()));
}

} // namespace orvik::json

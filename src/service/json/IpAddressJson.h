#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/json/fwd.hpp>

namespace orvik::json {

class JsonWriter;

// Standard text of an address: IPv4 dotted decimal; IPv6 in the compressed lower-case form of
// RFC 5952, followed by "%" and the scope number when a scope is set (never an interface name,
// so the text does not depend on the host that writes it).
std::string IpAddressText(const boost::asio::ip::address& address);

// As a JSON string; an empty optional is written as null.
void WriteIpAddress(JsonWriter& writer, const std::optional<boost::asio::ip::address>& address);

// IPv4 dotted decimal or IPv6 with an optional numeric "%scope". Throws FormatError for any
// other text, the empty text included.
boost::asio::ip::address ParseIpAddress(std::string_view text);

// JSON null gives an empty optional; a JSON string is parsed by ParseIpAddress (FormatError);
// any other token throws JsonError.
std::optional<boost::asio::ip::address> ReadIpAddress(const boost::json::value& value);

} // namespace orvik::json

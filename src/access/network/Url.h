#pragma once

// The one place where src/access/ builds and checks URLs; everything goes through Boost.URL so
// that hosts, ports, paths and queries are escaped by one set of rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>

namespace orvik::access::url
{

// An absolute URL with the scheme http or https and a host; null for anything else (a relative
// reference, another scheme, text that is no URL).
std::optional<boost::urls::url> TryParseHttpUrl(std::string_view text);

bool IsHttpsUrl(const boost::urls::url_view_base& url);

// True when both name the same host: address literals as addresses, names ignoring ASCII case.
// A name never equals an address literal, whatever it resolves to, and neither do other
// spellings of an address ("127.1", a decimal number), which are names to the URL grammar.
bool IsSameHost(const boost::urls::url_view_base& a, const boost::urls::url_view_base& b);

// "http://192.168.1.10:8080/devinfo.xml" ("[2001:db8::1]" for IPv6; the port left out when it
// is 80; an IPv6 address with a zone is an ArgumentError). `path` is a path with an optional query, written as given when it is valid URL text and
// escaped where it is not.
boost::urls::url MakeHttpUrl(const boost::asio::ip::address& host, std::uint16_t port, std::string_view path);

// Appends name=value to the query, escaping what a query parameter cannot hold as it stands.
void AppendQueryParameter(boost::urls::url& url, std::string_view name, std::string_view value);

} // namespace orvik::access::url

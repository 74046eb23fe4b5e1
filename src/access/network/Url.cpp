#include "access/network/Url.h"

#include <boost/url/param.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "service/json/IpAddressJson.h"
#include "service/runtime/Errors.h"
#include "service/text/AsciiCase.h"

#include <algorithm>

namespace orvik::access::url
{

namespace urls = boost::urls;

std::optional<urls::url> TryParseHttpUrl(std::string_view text)
{
    auto parsed = urls::parse_absolute_uri(urls::string_view(text.data(), text.size()));
    if (!parsed)
        return std::nullopt;
    const auto scheme = parsed->scheme_id();
    if ((scheme != urls::scheme::http && scheme != urls::scheme::https) || !parsed->has_authority() ||
        parsed->encoded_host().empty())
        return std::nullopt;
    return urls::url(*parsed);
}

bool IsHttpsUrl(const urls::url_view_base& url)
{
    return url.scheme_id() == urls::scheme::https;
}

bool IsSameHost(const urls::url_view_base& a, const urls::url_view_base& b)
{
    if (a.host_type() != b.host_type())
        return false;
    switch (a.host_type())
    {
    case urls::host_type::ipv4:
        return a.host_ipv4_address() == b.host_ipv4_address();
    case urls::host_type::ipv6:
        return a.host_ipv6_address() == b.host_ipv6_address();
    default:
        break;
    }
    const std::string left = a.host();
    const std::string right = b.host();
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(),
                      [](char x, char y) { return text::AsciiToUpper(x) == text::AsciiToUpper(y); });
}

urls::url MakeHttpUrl(const boost::asio::ip::address& host, std::uint16_t port, std::string_view path)
{
    urls::url result;
    result.set_scheme_id(urls::scheme::http);
    if (host.is_v4())
    {
        result.set_host_ipv4(urls::ipv4_address(host.to_v4().to_bytes()));
    }
    else
    {
        // A zone cannot be carried by the URL grammar that the HTTP library reads.
        if (host.to_v6().scope_id() != 0)
            throw runtime::ArgumentError("A scoped IPv6 address cannot be written into a URL: " +
                                         json::IpAddressText(host));
        result.set_host_ipv6(urls::ipv6_address(host.to_v6().to_bytes()));
    }
    if (port != 80)
        result.set_port_number(port);
    const auto query = path.find('?');
    const std::string_view pathPart = path.substr(0, query);
    if (auto encoded = urls::make_pct_string_view(urls::string_view(pathPart.data(), pathPart.size())))
        result.set_encoded_path(*encoded);
    else
        result.set_path(urls::string_view(pathPart.data(), pathPart.size()));
    if (query != std::string_view::npos)
    {
        const std::string_view queryPart = path.substr(query + 1);
        if (auto encoded = urls::make_pct_string_view(urls::string_view(queryPart.data(), queryPart.size())))
            result.set_encoded_query(*encoded);
        else
            result.set_query(urls::string_view(queryPart.data(), queryPart.size()));
    }
    return result;
}

void AppendQueryParameter(urls::url& url, std::string_view name, std::string_view value)
{
    url.params().append(urls::param_view(urls::string_view(name.data(), name.size()),
                                         urls::string_view(value.data(), value.size())));
}

} // namespace orvik::access::url

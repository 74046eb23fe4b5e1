#include "access/comms/CgiQuery.h"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "service/text/AsciiCase.h"

namespace orvik::access
{

namespace urls = boost::urls;

namespace
{

constexpr std::string_view Mask = "***";

bool ContainsIgnoreAsciiCase(std::string_view text, std::string_view word)
{
    if (word.size() > text.size())
        return false;
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at)
    {
        if (text::EqualsIgnoreAsciiCase(text.substr(at, word.size()), word))
            return true;
    }
    return false;
}

bool IsSecretName(std::string_view name)
{
    return IsSecretFieldName(name);
}

std::string_view View(urls::string_view text)
{
    return {text.data(), text.size()};
}

} // namespace

bool IsSecretFieldName(std::string_view name)
{
    return ContainsIgnoreAsciiCase(name, "pass") || ContainsIgnoreAsciiCase(name, "pwd") ||
           text::EqualsIgnoreAsciiCase(name, "adminpw") || text::EqualsIgnoreAsciiCase(name, "userpw");
}

std::string PercentEncode(std::string_view text)
{
    return urls::encode(urls::string_view(text.data(), text.size()), urls::unreserved_chars);
}

void CgiFieldList::Set(std::string_view name, std::string value)
{
    Put(name, std::move(value), false);
}

void CgiFieldList::SetEncoded(std::string_view name, std::string value)
{
    Put(name, std::move(value), true);
}

void CgiFieldList::Put(std::string_view name, std::string value, bool encoded)
{
    const auto existing =
        std::find_if(fields_.begin(), fields_.end(), [&](const Field& field) { return field.Name == name; });
    if (existing != fields_.end())
    {
        existing->Value = std::move(value);
        existing->Encoded = encoded;
        return;
    }
    fields_.push_back(Field{std::string(name), std::move(value), encoded});
}

std::string CgiFieldList::Query() const
{
    std::string query;
    for (const Field& field : fields_)
    {
        if (!query.empty())
            query += '&';
        query += field.Name;
        query += '=';
        query += field.Encoded ? field.Value : PercentEncode(field.Value);
    }
    return query;
}

std::string MaskSecretsInTarget(std::string_view target)
{
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos)
        return std::string(target);
    std::string masked(target.substr(0, mark + 1));
    const std::string_view query = target.substr(mark + 1);
    const auto params = urls::parse_query(urls::string_view(query.data(), query.size()));
    if (!params)
    {
        masked += Mask;
        return masked;
    }
    bool first = true;
    for (const auto& param : *params)
    {
        if (!first)
            masked += '&';
        first = false;
        masked += View(param.key);
        if (!param.has_value)
            continue;
        masked += '=';
        masked += IsSecretName(param.key.decode()) ? Mask : View(param.value);
    }
    return masked;
}

} // namespace orvik::access

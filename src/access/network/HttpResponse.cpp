#include "access/network/HttpResponse.h"

#include "service/text/AsciiCase.h"

namespace orvik::access
{

std::optional<std::string_view> HttpResponse::FindHeader(std::string_view name) const
{
    for (const auto& [field, value] : Headers)
    {
        if (text::EqualsIgnoreAsciiCase(field, name))
            return std::string_view(value);
    }
    return std::nullopt;
}

} // namespace orvik::access

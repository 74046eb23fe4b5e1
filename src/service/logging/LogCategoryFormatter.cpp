#include "service/logging/LogCategoryFormatter.h"

#include "service/logging/LogCategories.h"

namespace orvik::logging {

std::string_view LogCategoryFormatter::Shorten(std::string_view category) noexcept
{
    if (category.starts_with(kCategoryPrefix))
        return category.substr(kCategoryPrefix.size());
    if (category == kRootCategory)
        return "General";
    return category;
}

} // namespace orvik::logging

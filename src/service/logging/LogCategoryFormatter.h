#pragma once

#include <string_view>

namespace orvik::logging {

// The category as log lines show it.
class LogCategoryFormatter
{
public:
    // "Quorvex.Orvik.Comms.Cgi" gives "Comms.Cgi", the bare root category gives "General", and
    // any other category stays as it is; comparisons are exact and case-sensitive. The result
    // views either the argument or static text.
    static std::string_view Shorten(std::string_view category) noexcept;
};

} // namespace orvik::logging

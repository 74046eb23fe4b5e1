#pragma once

#include <string>
#include <string_view>

namespace orvik::logging {

// Every category of the service starts with this prefix; the file sink shortens it away.
inline constexpr std::string_view kCategoryPrefix = "Quorvex.Orvik.";
inline constexpr std::string_view kRootCategory = "Quorvex.Orvik";

inline constexpr std::string_view kRpcCategory = "Quorvex.Orvik.Rpc";
inline constexpr std::string_view kDiscoveryCategory = "Quorvex.Orvik.Discovery";
inline constexpr std::string_view kUpgradeCategory = "Quorvex.Orvik.Upgrade";
inline constexpr std::string_view kConfigCategory = "Quorvex.Orvik.Config";
inline constexpr std::string_view kCommsCategory = "Quorvex.Orvik.Comms";

// The category of an area or sub-area, e.g. Category("Comms.Cgi") is "Quorvex.Orvik.Comms.Cgi".
inline std::string Category(std::string_view area)
{
    std::string category;
    category.reserve(kCategoryPrefix.size() + area.size());
    category.append(kCategoryPrefix);
    category.append(area);
    return category;
}

} // namespace orvik::logging

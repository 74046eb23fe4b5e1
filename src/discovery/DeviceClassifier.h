#pragma once

#include "records/models/DeviceEnums.h"

#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::discovery
{

// What one discovery protocol learned about a neighbour; a caller sets the members it knows.
struct ClassificationContext
{
    std::optional<std::string> MacAddress;
    std::optional<std::string> MdnsServiceType;
    std::optional<std::string> SsdpDeviceType;
    std::optional<std::string> WsDiscoveryType;
    std::optional<std::string> Hostname;
    std::optional<std::string> Manufacturer;
    std::optional<std::string> Model;

    friend bool operator==(const ClassificationContext&, const ClassificationContext&) = default;

    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const ClassificationContext& context);

// The role of a neighbour from a fixed table of keywords: protocol evidence first (SSDP, mDNS,
// WS-Discovery), then the vendor of the MAC prefix, then manufacturer, host name and model; the
// first rule that recognises something decides. Stateless; any thread. Allocates nothing but
// what the vendor lookup does.
class DeviceClassifier
{
public:
    DeviceClassifier() = delete;

    static records::DeviceRole Classify(const ClassificationContext& context);

    // True when a keyword occurs in the text, letters compared after the culture-independent
    // upper-case mapping (so "ı" matches "I" and "ſ" matches "S"); no trimming, no word bounds.
    static bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> keywords) noexcept;
    static bool ContainsNoCase(std::string_view text, std::string_view keyword) noexcept;
    static bool EqualsNoCase(std::string_view text, std::string_view keyword) noexcept;
    // The text under the same mapping, for keys that must compare that way: two texts fold
    // alike when they differ only in ASCII letter case, dotless i for I or long s for S.
    static std::string FoldCase(std::string_view text);

private:
    static std::optional<records::DeviceRole> ClassifyBySsdp(const std::optional<std::string>& type);
    static std::optional<records::DeviceRole> ClassifyByMdns(const std::optional<std::string>& type);
    static std::optional<records::DeviceRole> ClassifyByWsDiscovery(const std::optional<std::string>& type);
    static std::optional<records::DeviceRole> ClassifyByMacOui(const std::optional<std::string>& mac);
    static std::optional<records::DeviceRole> ClassifyByManufacturer(const std::optional<std::string>& name);
    static std::optional<records::DeviceRole> ClassifyByHostname(const std::optional<std::string>& name);
    static std::optional<records::DeviceRole> ClassifyByModel(const std::optional<std::string>& model);
};

} // namespace orvik::discovery

#include "discovery/DeviceClassifier.h"

#include "oui/MakerOui.h"
#include "oui/OuiLookup.h"
#include "records/models/RecordText.h"

#include <ostream>

namespace orvik::discovery
{
namespace
{

using records::DeviceRole;

struct KeywordGroup
{
    std::initializer_list<std::string_view> Keywords;
    DeviceRole Role;
};

// The upper-case form of the character at `at` as far as an ASCII keyword can equal it, and its
// length in bytes. Only two characters outside ASCII map onto ASCII letters under the
// culture-independent mapping: dotless i and long s.
struct Folded
{
    char Char;
    std::size_t Length;
};

Folded FoldAt(std::string_view text, std::size_t at) noexcept
{
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 'a' && c <= 'z')
        return {static_cast<char>(c - 'a' + 'A'), 1};
    if (at + 1 < text.size())
    {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (c == 0xC4 && next == 0xB1)
            return {'I', 2};
        if (c == 0xC5 && next == 0xBF)
            return {'S', 2};
    }
    // Any other byte of a multi-byte character can never equal an ASCII keyword character.
    return {static_cast<char>(c), 1};
}

constexpr char FoldKeyword(char c) noexcept
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Length of the text matched when the keyword starts at `at`, or 0.
std::size_t MatchAt(std::string_view text, std::size_t at, std::string_view keyword) noexcept
{
    std::size_t pos = at;
    for (const char k : keyword)
    {
        if (pos >= text.size())
            return 0;
        const Folded f = FoldAt(text, pos);
        if (f.Char != FoldKeyword(k))
            return 0;
        pos += f.Length;
    }
    return pos - at;
}

std::optional<DeviceRole> FirstGroup(const std::optional<std::string>& text, std::initializer_list<KeywordGroup> groups)
{
    if (!text)
        return std::nullopt;
    for (const KeywordGroup& group : groups)
    {
        if (DeviceClassifier::ContainsAny(*text, group.Keywords))
            return group.Role;
    }
    return std::nullopt;
}

} // namespace

std::string ClassificationContext::ToString() const
{
    records::RecordText text("ClassificationContext");
    text.Add("MacAddress", MacAddress).Add("MdnsServiceType", MdnsServiceType).Add("SsdpDeviceType", SsdpDeviceType);
    text.Add("WsDiscoveryType", WsDiscoveryType).Add("Hostname", Hostname).Add("Manufacturer", Manufacturer);
    text.Add("Model", Model);
    return text.Finish();
}

std::ostream& operator<<(std::ostream& out, const ClassificationContext& context)
{
    return out << context.ToString();
}

bool DeviceClassifier::ContainsNoCase(std::string_view text, std::string_view keyword) noexcept
{
    if (keyword.empty())
        return true;
    for (std::size_t at = 0; at < text.size(); ++at)
    {
        if (MatchAt(text, at, keyword) != 0)
            return true;
    }
    return false;
}

bool DeviceClassifier::EqualsNoCase(std::string_view text, std::string_view keyword) noexcept
{
    return !keyword.empty() && MatchAt(text, 0, keyword) == text.size();
}

std::string DeviceClassifier::FoldCase(std::string_view text)
{
    std::string folded;
    folded.reserve(text.size());
    for (std::size_t at = 0; at < text.size();)
    {
        const Folded f = FoldAt(text, at);
        folded.push_back(f.Char);
        at += f.Length;
    }
    return folded;
}

bool DeviceClassifier::ContainsAny(std::string_view text, std::initializer_list<std::string_view> keywords) noexcept
{
    for (const std::string_view keyword : keywords)
    {
        if (ContainsNoCase(text, keyword))
            return true;
    }
    return false;
}

records::DeviceRole DeviceClassifier::Classify(const ClassificationContext& context)
{
    if (auto role = ClassifyBySsdp(context.SsdpDeviceType))
        return *role;
    if (auto role = ClassifyByMdns(context.MdnsServiceType))
        return *role;
    if (auto role = ClassifyByWsDiscovery(context.WsDiscoveryType))
        return *role;
    if (auto role = ClassifyByMacOui(context.MacAddress))
        return *role;
    if (auto role = ClassifyByManufacturer(context.Manufacturer))
        return *role;
    if (auto role = ClassifyByHostname(context.Hostname))
        return *role;
    if (auto role = ClassifyByModel(context.Model))
        return *role;
    return DeviceRole::Unknown;
}

std::optional<DeviceRole> DeviceClassifier::ClassifyBySsdp(const std::optional<std::string>& type)
{
    return FirstGroup(type, {
                                {{"QuorvexKR", "QuorvexTL"}, DeviceRole::Industrial},
                                {{"InternetGateway"}, DeviceRole::Infrastructure},
                                {{"MediaRenderer", "MediaServer", "dial-multiscreen", "nanoleaf", "sonos", "hue"},
                                 DeviceRole::SmartHome},
                                {{"Printer"}, DeviceRole::Endpoint},
                            });
}

std::optional<DeviceRole> DeviceClassifier::ClassifyByMdns(const std::optional<std::string>& type)
{
    return FirstGroup(type, {
                                {{"_ipp.", "_printer.", "_pdl-datastream."}, DeviceRole::Endpoint},
                                {{"_googlecast.", "_airplay.", "_raop.", "_matter."}, DeviceRole::SmartHome},
                                {{"_camera.", "_rtsp."}, DeviceRole::Security},
                                {{"_ssh.", "_smb.", "_afpovertcp."}, DeviceRole::Endpoint},
                            });
}

std::optional<DeviceRole> DeviceClassifier::ClassifyByWsDiscovery(const std::optional<std::string>& type)
{
    return FirstGroup(type, {
                                {{"NetworkVideoTransmitter"}, DeviceRole::Security},
                                {{"Device"}, DeviceRole::Endpoint},
                            });
}

std::optional<DeviceRole> DeviceClassifier::ClassifyByMacOui(const std::optional<std::string>& mac)
{
    if (!mac)
        return std::nullopt;
    const std::optional<std::string_view> vendor = oui::OuiLookup::Lookup(*mac);
    // The whole name: a vendor whose name merely contains the maker's word is someone else.
    if (vendor && EqualsNoCase(*vendor, oui::MakerName))
        return DeviceRole::Industrial;
    return std::nullopt;
}

std::optional<DeviceRole> DeviceClassifier::ClassifyByManufacturer(const std::optional<std::string>& name)
{
    return FirstGroup(name, {
                                {{"Quorvex", "Siemens", "Advantech", "Contec"}, DeviceRole::Industrial},
                                {{"Cisco", "Juniper", "Ubiquiti", "Aruba", "MikroTik", "Netgear", "TP-Link", "D-Link"},
                                 DeviceRole::Infrastructure},
                                {{"Hikvision", "Dahua", "Axis Communications", "Bosch Security"}, DeviceRole::Security},
                                {{"Nanoleaf", "Sonos", "Philips", "LIFX", "Belkin", "Wemo", "Ring", "Ecobee", "Hue",
                                  "Samsung SmartThings"},
                                 DeviceRole::SmartHome},
                                {{"HP Inc", "Hewlett", "Canon", "Epson", "Brother", "Xerox"}, DeviceRole::Endpoint},
                            });
}

std::optional<DeviceRole> DeviceClassifier::ClassifyByHostname(const std::optional<std::string>& name)
{
    return FirstGroup(name, {
                                {{"OnHub", "Nest Wifi", "Google Wifi", "Router", "Gateway", "Access Point", "AP-",
                                  "Switch"},
                                 DeviceRole::Infrastructure},
                                {{"Nest", "Chromecast", "Eureka", "Google Home", "Nanoleaf", "Sonos", "Hue", "Echo",
                                  "Alexa", "HomePod", "Ring", "Cast", " TV", "Television"},
                                 DeviceRole::SmartHome},
                                {{"Camera", "DVR", "NVR"}, DeviceRole::Security},
                                {{"Printer", "Scanner"}, DeviceRole::Endpoint},
                            });
}

std::optional<DeviceRole> DeviceClassifier::ClassifyByModel(const std::optional<std::string>& model)
{
    return FirstGroup(model, {
                                 {{"Eureka", "Chromecast", "Nest", "Nanoleaf", "Sonos", "Hue", "Echo", "HomePod"},
                                  DeviceRole::SmartHome},
                                 {{"OnHub", "Router", "Gateway", "Switch"}, DeviceRole::Infrastructure},
                             });
}

} // namespace orvik::discovery

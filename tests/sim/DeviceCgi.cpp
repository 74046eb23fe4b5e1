#include "sim/DeviceCgi.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace orvik::sim
{

namespace
{

constexpr unsigned Ok = 200;
constexpr unsigned BadRequest = 400;

const std::string* Field(const FieldList& fields, std::string_view name)
{
    for (const auto& [key, value] : fields)
    {
        if (key == name)
            return &value;
    }
    return nullptr;
}

std::optional<std::size_t> ParseIndex(std::string_view text)
{
    std::size_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// The four fields prefix1 to prefix4 as a dotted address; none unless all four are there.
std::optional<std::string> Dotted(const FieldList& fields, std::string_view prefix)
{
    std::string address;
    for (int octet = 1; octet <= 4; ++octet)
    {
        const auto* value = Field(fields, std::string(prefix) + std::to_string(octet));
        if (value == nullptr)
            return std::nullopt;
        if (octet > 1)
            address += '.';
        address += *value;
    }
    return address;
}

// Copies each form field that is present to the setting the page shows it under.
struct Mapping
{
    std::string_view FieldName;
    std::string_view Setting;
    std::string_view AlternativeSetting = {};
};

void CopyFields(const FieldList& fields, SettingList& settings, const Mapping* begin, const Mapping* end)
{
    for (const auto* mapping = begin; mapping != end; ++mapping)
    {
        const auto* value = Field(fields, mapping->FieldName);
        if (value == nullptr)
            continue;
        if (mapping->AlternativeSetting.empty())
            settings.Set(mapping->Setting, *value);
        else
            settings.SetEither(mapping->Setting, mapping->AlternativeSetting, *value);
    }
}

template <std::size_t N>
void CopyFields(const FieldList& fields, SettingList& settings, const std::array<Mapping, N>& table)
{
    CopyFields(fields, settings, table.data(), table.data() + N);
}

unsigned DevCgi(DeviceState& state, const FieldList& fields, bool act)
{
    for (const auto& [key, value] : fields)
    {
        if (key != "buzz" && !state.Settings.Has(key))
            return BadRequest;
    }
    if (fields.empty())
        return BadRequest;
    if (!act)
        return Ok;
    for (const auto& [key, value] : fields)
    {
        if (key == "buzz")
            state.Buzzer = value == "1";
        else
            state.Settings.Set(key, value);
    }
    return Ok;
}

unsigned RestartCgi(DeviceState& state, const FieldList& fields, bool act)
{
    const auto* restart = Field(fields, "restart");
    if (restart == nullptr || *restart != "1")
        return BadRequest;
    if (act)
    {
        ++state.Restarts;
        state.Buzzer = false;
    }
    return Ok;
}

unsigned UpgCgi(DeviceState& state, const FieldList& fields, bool act)
{
    if (const auto* test = Field(fields, "test"); test != nullptr && *test == "1")
    {
        const auto* broadcast = Field(fields, "broadcast");
        const auto* localPort = Field(fields, "lport");
        const auto* remotePort = Field(fields, "rport");
        if (broadcast == nullptr || localPort == nullptr || remotePort == nullptr)
            return BadRequest;
        if (act)
            state.UdpTests.push_back({*broadcast, *localPort, *remotePort});
        return Ok;
    }
    const auto* upgrade = Field(fields, "upg");
    if (upgrade == nullptr)
        return BadRequest;
    if (act)
        state.UpgradeModeRequests.push_back(*upgrade);
    return Ok;
}

void SetAdminMac(SettingList& settings, const std::string& mac)
{
    if (!settings.Has("adminmac1"))
    {
        settings.Set("adminmac", mac);
        return;
    }
    // A device that shows the address octet by octet keeps it that way.
    std::string digits = mac;
    std::erase_if(digits, [](char c) { return c == ':' || c == '-'; });
    for (std::size_t octet = 0; octet < 6; ++octet)
        settings.Set("adminmac" + std::to_string(octet + 1),
                     octet * 2 < digits.size() ? digits.substr(octet * 2, 2) : "");
}

unsigned SecurityCgi(DeviceState& state, const FieldList& fields)
{
    static constexpr std::array<Mapping, 6> Table{{
        {"AdminUserName", "adminun"},
        {"AdminPassword", "adminpw"},
        {"UserName", "userun"},
        {"Password", "userpw"},
        {"Authentication", "challenge"},
        {"Reset", "reset"},
    }};
    CopyFields(fields, state.Settings, Table);
    // The form's two MAC filter switches are check boxes: a browser sends a box only while it is
    // ticked, so a form without one switches that filter off.
    const auto ticked = [&](std::string_view box) {
        const auto* value = Field(fields, box);
        return value != nullptr && *value == "1" ? "1" : "0";
    };
    state.Settings.SetEither("enableamac", "enableadmac", ticked("AdminMac"));
    state.Settings.Set("enablemlist", ticked("MacList"));
    if (const auto* mac = Field(fields, "TotalMac"))
        SetAdminMac(state.Settings, *mac);
    return Ok;
}

unsigned WebPortCgi(DeviceState& state, const FieldList& fields)
{
    static constexpr std::array<Mapping, 2> Table{{{"wport", "webport"}, {"Upnp", "upnp"}}};
    CopyFields(fields, state.Settings, Table);
    return Ok;
}

unsigned NetworkCgi(DeviceState& state, const FieldList& fields)
{
    if (const auto* dhcp = Field(fields, "usedhcp"))
        state.Settings.Set("dhcp", *dhcp == "1" ? "DHCP" : "Static");
    if (auto address = Dotted(fields, "sip"))
        state.Settings.Set("sip", std::move(*address));
    if (auto mask = Dotted(fields, "mip"))
        state.Settings.Set("subnet", std::move(*mask));
    if (auto gateway = Dotted(fields, "gip"))
        state.Settings.Set("gateway", std::move(*gateway));
    return WebPortCgi(state, fields);
}

unsigned PortCgi(DeviceState& state, const FieldList& fields, bool act)
{
    const auto* portField = Field(fields, "port");
    const auto port = portField ? ParseIndex(*portField) : std::nullopt;
    if (!port || *port < 1 || *port > state.Ports.size())
        return BadRequest;
    if (!act)
        return Ok;
    static constexpr std::array<Mapping, 18> Table{{
        {"portmode", "portmode"},
        {"bdl", "baud"},
        {"baud", "baud"},
        {"databits", "databits", "datasize"},
        {"parity", "parity"},
        {"stopbits", "stopbits"},
        {"flow", "flowcontrol"},
        {"duplex", "duplex"},
        {"protocol", "protocol", "networkprotocol"},
        {"tcpport", "portno", "netport"},
        {"timeout", "timeout", "idletimeout"},
        {"fifo", "fifo"},
        {"override", "override"},
        {"trel", "trel"},
        {"rip1", "rip1"},
        {"rip2", "rip2"},
        {"rip3", "rip3"},
        {"rip4", "rip4"},
    }};
    SettingList& settings = state.Ports[*port - 1];
    CopyFields(fields, settings, Table);
    if (const auto* remotePort = Field(fields, "rtcpport"))
        settings.Set("rport", *remotePort);
    const auto* tunnelling = Field(fields, "tunneling");
    settings.Set("tunnel", tunnelling != nullptr && *tunnelling == "1" ? "1" : "0");
    return Ok;
}

unsigned ProtoCgi(DeviceState& state, const FieldList& fields)
{
    static constexpr std::array<Mapping, 16> Table{{
        {"mtcpport", "mtcpport"},
        {"mmaxc", "mmaxc"},
        {"midle", "midle"},
        {"msid", "madd"},
        {"mdf", "mdf"},
        {"mwd", "mwd"},
        {"mwdto", "mwdto"},
        {"dAddr", "dadd"},
        {"dtcpport", "dtcpport"},
        {"didle", "didle"},
        {"dcu", "dcu"},
        {"dcm", "dcm"},
        {"dcs", "dco"},
        {"dbaud", "dbaud"},
        {"dcmdto", "dcmdto"},
        {"maa", "maa"},
    }};
    CopyFields(fields, state.Settings, Table);
    if (const auto* protocol = Field(fields, "currpro"))
    {
        const std::string text = *protocol == "2" ? "Modbus TCP" : *protocol == "1" ? "ASCII" : *protocol;
        state.Settings.SetEither("currpro", "curpro", text);
    }
    return Ok;
}

unsigned IoCgi(DeviceState& state, const FieldList& fields)
{
    // Longest prefixes first, so no prefix swallows the start of another.
    static constexpr std::array<std::string_view, 4> Prefixes = {"ioARTDConnType", "ioAFsr", "ioAEn",
                                                                 "ioDes"};
    for (const auto& [key, value] : fields)
    {
        for (const auto prefix : Prefixes)
        {
            if (!key.starts_with(prefix))
                continue;
            const auto index = ParseIndex(std::string_view(key).substr(prefix.size()));
            if (!index || *index >= state.Lines.size())
                break; // a line the device does not have is ignored, as its web form would
            IoLine& line = state.Lines[*index];
            if (prefix == "ioDes")
                line.Name = value;
            else if (prefix == "ioAEn")
                line.Enabled = value;
            else if (prefix == "ioAFsr")
                line.SensorCode = value;
            else
                line.WireType = value;
            break;
        }
    }
    return Ok;
}

} // namespace

unsigned ApplyCgi(DeviceState& state, std::string_view page, const FieldList& fields, bool act)
{
    // The forms take whatever they are given, so there is nothing to check when not acting.
    using Form = unsigned (*)(DeviceState&, const FieldList&);
    static constexpr std::array<std::pair<std::string_view, Form>, 5> Forms{{
        {"security.cgi", SecurityCgi},
        {"wport.cgi", WebPortCgi},
        {"network.cgi", NetworkCgi},
        {"proto.cgi", ProtoCgi},
        {"io.cgi", IoCgi},
    }};
    unsigned status = BadRequest;
    if (page == "dev.cgi")
        status = DevCgi(state, fields, act);
    else if (page == "restart.cgi")
        status = RestartCgi(state, fields, act);
    else if (page == "upg.cgi")
        status = UpgCgi(state, fields, act);
    else if (page == "port.cgi")
        status = PortCgi(state, fields, act);
    for (const auto& [name, form] : Forms)
    {
        if (page == name)
            status = act ? form(state, fields) : Ok;
    }
    if (status == Ok && act)
        state.LastForm.insert_or_assign(std::string(page), fields);
    return status;
}

} // namespace orvik::sim

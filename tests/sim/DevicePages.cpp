#include "sim/DevicePages.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/beast/core/string.hpp>

#include "sim/XmlText.h"

namespace orvik::sim
{

namespace
{

constexpr std::array<std::string_view, 4> LineGroups = {"digitalinputs", "digitaloutputs", "analoginputs",
                                                        "analogoutputs"};

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string MacDigits(const SettingList& settings)
{
    std::string digits = settings.Get("macaddr").value_or("");
    std::erase_if(digits, [](char c) { return c == ':' || c == '-'; });
    return digits;
}

void Put(XmlWriter& xml, const SettingList& settings, std::string_view element, std::string_view setting)
{
    if (const auto* value = settings.Find(setting))
        xml.Element(element, *value);
}

const std::string* ProtocolText(const SettingList& settings)
{
    if (const auto* text = settings.Find("currpro"))
        return text;
    return settings.Find("curpro");
}

} // namespace

int CurrentProtocolCode(const DeviceState& state)
{
    const auto* text = ProtocolText(state.Settings);
    if (text == nullptr)
        return 0;
    return Lower(*text).find("modbus") != std::string::npos ? 2 : 1;
}

std::string RenderDescription(const DeviceState& state)
{
    const SettingList& settings = state.Settings;
    XmlWriter xml;
    xml.Open("root", {{"xmlns", "urn:schemas-upnp-org:device-1-0"}});
    xml.Open("specVersion").Element("major", "1").Element("minor", "0").Close();
    xml.Open("device");
    xml.Element("deviceType", "urn:schemas-upnp-org:device:Basic:1");
    Put(xml, settings, "friendlyName", "devname");
    Put(xml, settings, "manufacturer", "manufacturer");
    Put(xml, settings, "modelDescription", "modeldescription");
    Put(xml, settings, "modelName", "modelname");
    Put(xml, settings, "modelNumber", "model");
    const std::string mac = MacDigits(settings);
    xml.Element("serialNumber", settings.Get("serialnumber").value_or(mac));
    xml.Element("UDN", settings.Get("udn").value_or("uuid:5155eb7e-0000-1000-8000-" + Lower(mac)));
    if (const auto* ip = settings.Find("ip"))
        xml.Element("presentationURL", "http://" + *ip + ":" + settings.Get("webport").value_or("80"));
    if (const auto* icon = settings.Find("iconurl"))
    {
        xml.Open("iconList").Open("icon");
        xml.Element("mimetype", "image/png")
            .Element("width", "48")
            .Element("height", "48")
            .Element("depth", "24");
        xml.Element("url", *icon).Close().Close();
    }
    Put(xml, settings, "fwver", "fwver");
    if (const auto* type = settings.Find("fwt"))
        xml.Element("fwt", *type, state.FirmwareTypeAttributes.Items());
    Put(xml, settings, "x_hardwareid", "hwid");
    Put(xml, settings, "noofports", settings.Has("nop") ? "nop" : "noports");
    Put(xml, settings, "sip", "sip");
    Put(xml, settings, "ipmask", "subnet");
    Put(xml, settings, "gateway", "gateway");
    if (const auto* dhcp = settings.Find("dhcp"))
        xml.Element("dhcp", boost::beast::iequals(*dhcp, "DHCP") ? "1" : "0");
    if (!state.Lines.empty())
        xml.Element("noofiolines", std::to_string(state.Lines.size()));
    Put(xml, settings, "noofdigitalinputlines", "nodi");
    Put(xml, settings, "noofdigitaloutputlines", "nodo");
    if (const int protocol = CurrentProtocolCode(state); protocol != 0)
    {
        xml.Element("currentnetworkioprotocol", std::to_string(protocol));
        xml.Element("currentnetworkioprotocoltcpport",
                    settings.Get(protocol == 2 ? "mtcpport" : "dtcpport").value_or("0"));
    }
    Put(xml, settings, "upg", "upg");
    return xml.Finish();
}

std::string RenderDevInfo(const DeviceState& state)
{
    XmlWriter xml;
    xml.Open("devinfo");
    for (const auto& [name, value] : state.Settings.Items())
    {
        if (IsDescriptionOnlySetting(name))
            continue;
        if (name == "fwt")
            xml.Element(name, value, state.FirmwareTypeAttributes.Items());
        else
            xml.Element(name, value);
    }
    return xml.Finish();
}

std::string RenderLineInfo(const DeviceState& state)
{
    XmlWriter xml;
    xml.Open("lineinfo");
    for (const auto group : LineGroups)
    {
        const bool present = std::any_of(state.Lines.begin(), state.Lines.end(),
                                         [&](const IoLine& line) { return line.Group == group; });
        if (!present)
            continue;
        xml.Open(group);
        for (const auto& line : state.Lines)
        {
            if (line.Group != group)
                continue;
            XmlWriter::Attributes attributes;
            const auto add = [&](const char* name, const std::optional<std::string>& value)
            {
                if (value)
                    attributes.emplace_back(name, *value);
            };
            add("name", line.Name);
            add("u", line.Unit);
            add("en", line.Enabled);
            add("tc", line.SensorCode);
            add("rtd", line.WireType);
            if (line.Value)
                xml.Open("line", attributes).Element("v", *line.Value).Close();
            else
                xml.Element("line", "", attributes);
        }
        xml.Close();
    }
    for (const auto name : {"va", "vb", "v5", "v3v3", "tc", "nocon", "conns"})
        Put(xml, state.Settings, name, name);
    return xml.Finish();
}

std::string RenderPortPage(const DeviceState& state, std::size_t portNumber)
{
    XmlWriter xml;
    xml.Open("portinfo");
    for (const auto& [name, value] : state.Ports.at(portNumber - 1).Items())
        xml.Element(name, value);
    return xml.Finish();
}

} // namespace orvik::sim

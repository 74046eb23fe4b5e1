#include "sim/DeviceProfile.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace orvik::sim
{

namespace json = boost::json;

namespace
{

std::string Text(const json::value& value)
{
    if (value.is_string())
        return std::string(value.get_string());
    if (value.is_bool())
        return value.get_bool() ? "1" : "0";
    return json::serialize(value);
}

std::optional<std::string> OptionalText(const json::object& object, std::string_view key)
{
    const auto* value = object.if_contains(key);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    return Text(*value);
}

SettingList ReadSettings(const json::object& object)
{
    SettingList settings;
    for (const auto& [key, value] : object)
    {
        if (!value.is_null())
            settings.Set(key, Text(value));
    }
    return settings;
}

const json::object& ObjectOrEmpty(const json::object& parent, std::string_view key)
{
    static const json::object Empty;
    const auto* value = parent.if_contains(key);
    return value != nullptr ? value->as_object() : Empty;
}

DeviceState ReadState(const json::object& profile)
{
    DeviceState state;
    state.Family = std::string(profile.at("family").as_string());
    state.Settings = ReadSettings(ObjectOrEmpty(profile, "settings"));
    state.FirmwareTypeAttributes = ReadSettings(ObjectOrEmpty(profile, "firmwareTypeAttributes"));
    if (const auto* serves = profile.if_contains("servesDevInfo"))
        state.ServesDevInfo = serves->as_bool();
    if (const auto* lines = profile.if_contains("lines"))
    {
        state.ServesLineInfo = true;
        for (const auto& entry : lines->as_array())
        {
            const auto& line = entry.as_object();
            state.Lines.push_back({std::string(line.at("group").as_string()), OptionalText(line, "name"),
                                   OptionalText(line, "u"), OptionalText(line, "en"),
                                   OptionalText(line, "tc"), OptionalText(line, "rtd"),
                                   OptionalText(line, "v")});
        }
    }
    if (const auto* ports = profile.if_contains("ports"))
    {
        for (const auto& port : ports->as_array())
            state.Ports.push_back(ReadSettings(port.as_object()));
    }
    if (const auto* pages = profile.if_contains("cgi"))
    {
        for (const auto& page : pages->as_array())
            state.CgiPages.emplace(page.as_string());
    }
    return state;
}

} // namespace

std::filesystem::path DefaultProfileDirectory()
{
    return ORVIK_SIM_PROFILE_DIR;
}

std::vector<std::string> ProfileNames(const std::filesystem::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
    {
        if (entry.path().extension() == ".json")
            names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

DeviceState LoadProfile(std::string_view nameOrPath, const std::filesystem::path& directory)
{
    const std::filesystem::path path = std::string_view(nameOrPath).ends_with(".json")
                                           ? std::filesystem::path(nameOrPath)
                                           : directory / (std::string(nameOrPath) + ".json");
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("device profile not found: " + path.string());
    std::stringstream text;
    text << file.rdbuf();
    try
    {
        DeviceState state = ReadState(json::parse(text.str()).as_object());
        state.Profile = path.stem().string();
        return state;
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error("device profile " + path.string() + " is unreadable: " + e.what());
    }
}

std::string MacForAddress(const boost::asio::ip::address_v4& address)
{
    const auto bytes = address.to_bytes();
    char text[18];
    std::snprintf(text, sizeof text, "02:51:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

void AssignIdentity(DeviceState& state, const boost::asio::ip::address_v4& address, const std::string& mac,
                    const std::optional<std::string>& name)
{
    const std::string text = address.to_string();
    state.Settings.Set("ip", text);
    if (state.Settings.Has("sip"))
        state.Settings.Set("sip", text);
    state.Settings.Set("macaddr", mac);
    if (name)
        state.Settings.Set("devname", *name);
}

} // namespace orvik::sim

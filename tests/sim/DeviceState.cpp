#include "sim/DeviceState.h"

#include <array>

namespace orvik::sim
{

const std::string* SettingList::Find(std::string_view name) const
{
    for (const auto& [key, value] : items_)
    {
        if (key == name)
            return &value;
    }
    return nullptr;
}

std::optional<std::string> SettingList::Get(std::string_view name) const
{
    if (const auto* value = Find(name))
        return *value;
    return std::nullopt;
}

void SettingList::Set(std::string_view name, std::string value)
{
    for (auto& [key, current] : items_)
    {
        if (key == name)
        {
            current = std::move(value);
            return;
        }
    }
    items_.emplace_back(std::string(name), std::move(value));
}

void SettingList::SetEither(std::string_view first, std::string_view second, std::string value)
{
    Set(!Has(first) && Has(second) ? second : first, std::move(value));
}

void SettingList::Erase(std::string_view name)
{
    std::erase_if(items_, [&](const auto& item) { return item.first == name; });
}

void DeviceState::SetConnections(const std::vector<std::string>& clients)
{
    std::string joined;
    for (const auto& client : clients)
    {
        if (!joined.empty())
            joined += '|';
        joined += client;
    }
    Settings.Set("nocon", std::to_string(clients.size()));
    Settings.Set("conns", joined);
}

bool IsDescriptionOnlySetting(std::string_view name)
{
    static constexpr std::array<std::string_view, 10> Names = {
        "manufacturer", "modelname", "modeldescription", "iconurl", "hwid", "sip",
        "upg",          "upnp",      "serialnumber",     "udn"};
    for (const auto candidate : Names)
    {
        if (candidate == name)
            return true;
    }
    return false;
}

} // namespace orvik::sim

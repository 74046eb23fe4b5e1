// Fixture profiles of simulated devices (tests/sim/profiles/*.json) and the identity each
// simulated device gets on top of its profile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "sim/DeviceState.h"

namespace orvik::sim
{

std::filesystem::path DefaultProfileDirectory();

// The names of the profiles in a directory ("kr-726", "tl-226", ...), sorted.
std::vector<std::string> ProfileNames(const std::filesystem::path& directory = DefaultProfileDirectory());

// A profile by name (a file in `directory`) or by the path of its JSON file. Throws
// std::runtime_error naming the profile when it cannot be read.
DeviceState LoadProfile(std::string_view nameOrPath,
                        const std::filesystem::path& directory = DefaultProfileDirectory());

// A locally administered MAC made from the address, so every simulated device has its own:
// 127.10.1.5 gives 02:51:7F:0A:01:05.
std::string MacForAddress(const boost::asio::ip::address_v4& address);

// Makes the state one device's: its address ("ip", and "sip" when the profile has it), its MAC
// ("macaddr") and optionally its name ("devname").
void AssignIdentity(DeviceState& state, const boost::asio::ip::address_v4& address, const std::string& mac,
                    const std::optional<std::string>& name = std::nullopt);

} // namespace orvik::sim

#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "service/host/AppPaths.h"

namespace orvik::testing {

// A whole machine's worth of directory facts, written as plain data in a test table.
struct FakeMachine
{
    service::OsPlatform platform;
    std::map<std::string, std::string> variables;
    std::string profile;
    std::map<std::string, std::string> userHomes;
    std::set<std::string> directories;
    std::string roamingAppData;
    std::string localAppData;

    FakeMachine(service::OsPlatform platform, std::string profile)
        : platform(platform), profile(std::move(profile))
    {
    }

    FakeMachine Variable(std::string name, std::string value) const
    {
        FakeMachine copy = *this;
        copy.variables[std::move(name)] = std::move(value);
        return copy;
    }

    FakeMachine User(std::string name, std::string home) const
    {
        FakeMachine copy = *this;
        copy.userHomes[std::move(name)] = std::move(home);
        return copy;
    }

    FakeMachine Directory(std::string path) const
    {
        FakeMachine copy = *this;
        copy.directories.insert(std::move(path));
        return copy;
    }

    FakeMachine AppDataFolders(std::string roaming, std::string local) const
    {
        FakeMachine copy = *this;
        copy.roamingAppData = std::move(roaming);
        copy.localAppData = std::move(local);
        return copy;
    }

    // The returned functions refer to this machine, which must outlive them.
    service::PathEnvironment Environment() const
    {
        service::PathEnvironment env;
        env.Platform = platform;
        env.GetVariable = [this](const std::string& name) -> std::optional<std::string>
        {
            const auto it = variables.find(name);
            return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        env.GetProfileFolder = [this] { return profile; };
        env.LookUpUserHome = [this](const std::string& user) -> std::optional<std::string>
        {
            const auto it = userHomes.find(user);
            return it == userHomes.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        env.DirectoryExists = [this](const std::string& path) { return directories.count(path) != 0; };
        env.GetRoamingAppDataFolder = [this] { return roamingAppData; };
        env.GetLocalAppDataFolder = [this] { return localAppData; };
        return env;
    }
};

} // namespace orvik::testing

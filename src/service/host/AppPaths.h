#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::service {

enum class OsPlatform
{
    Windows,
    MacOs,
    Linux, // and every other system that is neither Windows nor macOS
};

// Everything the default directories depend on, so that the rules of every system can be
// exercised on any one of them.
struct PathEnvironment
{
    OsPlatform Platform = OsPlatform::Linux;
    // None when the variable does not exist; an empty value is a value.
    std::function<std::optional<std::string>(const std::string& name)> GetVariable;
    // The current user's profile folder.
    std::function<std::string()> GetProfileFolder;
    // The home directory the user database records for a user name; none when it knows no such user.
    std::function<std::optional<std::string>(const std::string& userName)> LookUpUserHome;
    std::function<bool(const std::string& path)> DirectoryExists;
    // Windows only: the roaming and the local application-data folders.
    std::function<std::string()> GetRoamingAppDataFolder;
    std::function<std::string()> GetLocalAppDataFolder;

    // The environment of this process.
    static const PathEnvironment& Current();
};

// Default directories of the service; they only compute path texts and create nothing.
class AppPaths
{
public:
    AppPaths() = delete;

    static std::string GetUserHome(const PathEnvironment& env = PathEnvironment::Current());
    static std::string GetDefaultConfigDir(const PathEnvironment& env = PathEnvironment::Current());
    static std::string GetDefaultFirmwareCacheDir(const PathEnvironment& env = PathEnvironment::Current());
    static std::string GetDefaultTemplateCacheDir(const PathEnvironment& env = PathEnvironment::Current());

    // Appends `part` to `base` with the platform's separator, adding none when `base` is empty
    // or already ends with one.
    static std::string Join(OsPlatform platform, std::string_view base, std::string_view part);
};

} // namespace orvik::service

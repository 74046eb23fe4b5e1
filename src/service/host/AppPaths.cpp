#include "service/host/AppPaths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace orvik::service {

namespace {

constexpr std::string_view kAppFolder = "qx-orvik";

bool IsBlank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// SUDO_USER comes from outside the process: it may name a single directory under the home
// root, never climb out of it or reach deeper.
bool IsSinglePathComponent(std::string_view name)
{
    return name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string JoinAll(OsPlatform platform, std::string base, std::initializer_list<std::string_view> parts)
{
    for (std::string_view part : parts)
        base = AppPaths::Join(platform, base, part);
    return base;
}

std::string VariableOr(const PathEnvironment& env, const char* name,
                       const std::function<std::string()>& fallback)
{
    if (std::optional<std::string> value = env.GetVariable(name))
        return std::move(*value);
    return fallback();
}

// Returns the home field of a user database entry, growing the buffer as the C library asks.
template <typename Lookup>
std::optional<std::string> HomeFromUserDatabase(Lookup lookup)
{
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;)
    {
        passwd entry{};
        passwd* found = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20))
        {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
            return std::nullopt;
        return std::string(found->pw_dir);
    }
}

PathEnvironment MakeCurrentEnvironment()
{
    PathEnvironment env;
#if defined(__APPLE__)
    env.Platform = OsPlatform::MacOs;
#else
    env.Platform = OsPlatform::Linux;
#endif
    env.GetVariable = [](const std::string& name) -> std::optional<std::string>
    {
        if (const char* value = std::getenv(name.c_str()))
            return std::string(value);
        return std::nullopt;
    };
    env.GetProfileFolder = []() -> std::string
    {
        if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
            return home;
        const uid_t uid = ::geteuid();
        return HomeFromUserDatabase([uid](passwd* entry, char* buffer, std::size_t size, passwd** found)
                                    { return ::getpwuid_r(uid, entry, buffer, size, found); })
            .value_or(std::string());
    };
    env.LookUpUserHome = [](const std::string& userName) -> std::optional<std::string>
    {
        return HomeFromUserDatabase([&userName](passwd* entry, char* buffer, std::size_t size, passwd** found)
                                    { return ::getpwnam_r(userName.c_str(), entry, buffer, size, found); });
    };
    env.DirectoryExists = [](const std::string& path)
    {
        std::error_code error;
        return std::filesystem::is_directory(path, error);
    };
    // Windows folders are never consulted on the systems this build targets.
    env.GetRoamingAppDataFolder = [] { return std::string(); };
    env.GetLocalAppDataFolder = [] { return std::string(); };
    return env;
}

} // namespace

const PathEnvironment& PathEnvironment::Current()
{
    static const PathEnvironment current = MakeCurrentEnvironment();
    return current;
}

std::string AppPaths::Join(OsPlatform platform, std::string_view base, std::string_view part)
{
    std::string joined(base);
    if (joined.empty())
        return std::string(part);
    const bool windows = platform == OsPlatform::Windows;
    const char last = joined.back();
    if (last != '/' && !(windows && last == '\\'))
        joined += windows ? '\\' : '/';
    joined += part;
    return joined;
}

std::string AppPaths::GetUserHome(const PathEnvironment& env)
{
    if (env.Platform == OsPlatform::Windows)
        return env.GetProfileFolder();

    // Under sudo the defaults belong in the invoking user's home, not in the super-user's.
    const std::optional<std::string> sudoUser = env.GetVariable("SUDO_USER");
    if (sudoUser && !IsBlank(*sudoUser))
    {
        std::optional<std::string> candidate;
        if (env.Platform == OsPlatform::Linux)
            candidate = env.LookUpUserHome(*sudoUser);
        if (!candidate && IsSinglePathComponent(*sudoUser))
            candidate = Join(env.Platform, env.Platform == OsPlatform::MacOs ? "/Users" : "/home", *sudoUser);
        if (candidate && env.DirectoryExists(*candidate))
            return std::move(*candidate);
    }
    return env.GetProfileFolder();
}

std::string AppPaths::GetDefaultConfigDir(const PathEnvironment& env)
{
    switch (env.Platform)
    {
    case OsPlatform::Windows:
        return JoinAll(env.Platform, VariableOr(env, "APPDATA", env.GetRoamingAppDataFolder), {kAppFolder});
    case OsPlatform::MacOs:
        return JoinAll(env.Platform, GetUserHome(env), {"Library", "Application Support", kAppFolder});
    case OsPlatform::Linux:
        break;
    }
    return JoinAll(env.Platform,
                   VariableOr(env, "XDG_CONFIG_HOME",
                              [&env] { return Join(env.Platform, GetUserHome(env), ".config"); }),
                   {kAppFolder});
}

namespace {

std::string CacheDir(const PathEnvironment& env, std::string_view leaf)
{
    switch (env.Platform)
    {
    case OsPlatform::Windows:
        return JoinAll(env.Platform, VariableOr(env, "LOCALAPPDATA", env.GetLocalAppDataFolder),
                       {kAppFolder, leaf});
    case OsPlatform::MacOs:
        return JoinAll(env.Platform, AppPaths::GetUserHome(env), {"Library", "Caches", kAppFolder, leaf});
    case OsPlatform::Linux:
        break;
    }
    return JoinAll(env.Platform,
                   VariableOr(env, "XDG_CACHE_HOME",
                              [&env]
                              { return AppPaths::Join(env.Platform, AppPaths::GetUserHome(env), ".cache"); }),
                   {kAppFolder, leaf});
}

} // namespace

std::string AppPaths::GetDefaultFirmwareCacheDir(const PathEnvironment& env)
{
    return CacheDir(env, "firmware");
}

std::string AppPaths::GetDefaultTemplateCacheDir(const PathEnvironment& env)
{
    return CacheDir(env, "templates");
}

} // namespace orvik::service

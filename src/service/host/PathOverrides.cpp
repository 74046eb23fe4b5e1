#include "service/host/PathOverrides.h"

namespace orvik::service {

std::optional<std::string> PathOverrides::ConfigDir() const
{
    std::lock_guard lock(mutex_);
    return configDir_;
}

std::optional<std::string> PathOverrides::FirmwareDir() const
{
    std::lock_guard lock(mutex_);
    return firmwareDir_;
}

std::optional<std::string> PathOverrides::TemplateDir() const
{
    std::lock_guard lock(mutex_);
    return templateDir_;
}

void PathOverrides::SetConfigDir(std::string path)
{
    std::lock_guard lock(mutex_);
    configDir_ = std::move(path);
}

void PathOverrides::SetFirmwareDir(std::string path)
{
    std::lock_guard lock(mutex_);
    firmwareDir_ = std::move(path);
}

void PathOverrides::SetTemplateDir(std::string path)
{
    std::lock_guard lock(mutex_);
    templateDir_ = std::move(path);
}

PathOverrides& PathOverrides::Process()
{
    static PathOverrides instance;
    return instance;
}

void ApplyPathOverrides(const CliArgs& args, PathOverrides& overrides, const PathEnvironment& env)
{
    if (args.ConfigDir())
        overrides.SetConfigDir(*args.ConfigDir());
    if (args.FirmwareDir())
        overrides.SetFirmwareDir(*args.FirmwareDir());
    if (args.NoDiscovery())
    {
        std::optional<std::string> configDir = overrides.ConfigDir();
        if (!configDir)
            configDir = AppPaths::GetDefaultConfigDir(env);
        overrides.SetTemplateDir(AppPaths::Join(env.Platform, *configDir, "templates"));
    }
}

} // namespace orvik::service

#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "service/host/AppPaths.h"
#include "service/host/CliArgs.h"

namespace orvik::service {

// Directories given on the command line. Start-up fills the process-wide instance before any
// service that reads it is created; the firmware repository and the template cache store read it
// once when they are built.
class PathOverrides
{
public:
    std::optional<std::string> ConfigDir() const;
    std::optional<std::string> FirmwareDir() const;
    // Set only under "--no-discovery".
    std::optional<std::string> TemplateDir() const;

    void SetConfigDir(std::string path);
    void SetFirmwareDir(std::string path);
    void SetTemplateDir(std::string path);

    static PathOverrides& Process();

private:
    mutable std::mutex mutex_;
    std::optional<std::string> configDir_;
    std::optional<std::string> firmwareDir_;
    std::optional<std::string> templateDir_;
};

// Copies the command line's directories into `overrides`. Under "--no-discovery" the template
// cache moves to "templates" under the configuration directory (the one given, else the default).
void ApplyPathOverrides(const CliArgs& args, PathOverrides& overrides,
                        const PathEnvironment& env = PathEnvironment::Current());

} // namespace orvik::service

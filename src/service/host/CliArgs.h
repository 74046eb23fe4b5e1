#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace orvik::service {

// A command line that must not be served: the process reports what() on standard error and
// exits with ExitCode instead of starting.
class CliError : public std::runtime_error
{
public:
    static constexpr int ExitCode = 2;

    using std::runtime_error::runtime_error;
};

// The options while they are being read; a later argument for a member replaces the earlier.
struct CliArgsAccumulator
{
    std::optional<std::int32_t> ParentPid;
    std::optional<std::int32_t> WsPortOverride;
    std::optional<std::string> WsAuthToken;
    std::optional<std::string> LogDir;
    std::optional<std::string> ConfigDir;
    std::optional<std::string> FirmwareDir;
    std::string LogPrefix = "qx-orvik";
    bool DryRun = false;
    bool Elevated = false;
    bool NoDiscovery = false;
};

// The options the process was started with. An empty text given with an option ("--log-dir=")
// counts as present.
class CliArgs
{
public:
    CliArgs() = default;
    explicit CliArgs(CliArgsAccumulator values) : values_(std::move(values)) {}

    // Reads every argument in order. Unknown arguments are ignored silently, because the
    // application may pass options meant for newer builds. Throws CliError when a "--ws-port="
    // value is not a whole number from 1 to 65535: serving on a port nobody asked for would
    // leave the application unable to reach the service.
    static CliArgs Parse(std::span<const std::string> args);

    // Applies one argument; throws CliError as Parse does.
    static void ParseSingleArg(std::string_view arg, CliArgsAccumulator& accumulator);

    const std::optional<std::int32_t>& ParentPid() const { return values_.ParentPid; }
    const std::optional<std::int32_t>& WsPortOverride() const { return values_.WsPortOverride; }
    const std::optional<std::string>& WsAuthToken() const { return values_.WsAuthToken; }
    const std::optional<std::string>& LogDir() const { return values_.LogDir; }
    const std::optional<std::string>& ConfigDir() const { return values_.ConfigDir; }
    const std::optional<std::string>& FirmwareDir() const { return values_.FirmwareDir; }
    const std::string& LogPrefix() const { return values_.LogPrefix; }
    bool DryRun() const { return values_.DryRun; }
    bool Elevated() const { return values_.Elevated; }
    bool NoDiscovery() const { return values_.NoDiscovery; }

    friend bool operator==(const CliArgs& a, const CliArgs& b)
    {
        const CliArgsAccumulator& x = a.values_;
        const CliArgsAccumulator& y = b.values_;
        return x.ParentPid == y.ParentPid && x.WsPortOverride == y.WsPortOverride &&
               x.WsAuthToken == y.WsAuthToken && x.LogDir == y.LogDir && x.ConfigDir == y.ConfigDir &&
               x.FirmwareDir == y.FirmwareDir && x.LogPrefix == y.LogPrefix && x.DryRun == y.DryRun &&
               x.Elevated == y.Elevated && x.NoDiscovery == y.NoDiscovery;
    }

private:
    CliArgsAccumulator values_;
};

// Reads a decimal 32-bit signed integer the way the command line accepts one: an optional
// leading sign and white space (tab to carriage return, space) on either side; nothing else.
std::optional<std::int32_t> TryParseInt32(std::string_view text);

// The first line the process writes to standard error, e.g. "[tandle] Args: [1234], [--dry-run]".
// The WebSocket token never appears: its argument is shown as "--ws-auth-token=***".
std::string FormatArgumentsLine(std::span<const std::string> args);

} // namespace orvik::service

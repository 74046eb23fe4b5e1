#include "service/host/CliArgs.h"

#include <charconv>

namespace orvik::service {

namespace {

constexpr std::string_view kWsPort = "--ws-port=";
constexpr std::string_view kWsAuthToken = "--ws-auth-token=";
constexpr std::string_view kLogDir = "--log-dir=";
constexpr std::string_view kLogPrefix = "--log-prefix=";
constexpr std::string_view kConfigDir = "--config-dir=";
constexpr std::string_view kFirmwareDir = "--firmware-dir=";

bool IsNumberWhiteSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::int32_t ParsePort(std::string_view text)
{
    const std::optional<std::int32_t> value = TryParseInt32(text);
    if (!value || *value < 1 || *value > 65535)
    {
        throw CliError("Invalid " + std::string(kWsPort) + " value \"" + std::string(text) +
                       "\": expected a whole number from 1 to 65535");
    }
    return *value;
}

} // namespace

std::optional<std::int32_t> TryParseInt32(std::string_view text)
{
    while (!text.empty() && IsNumberWhiteSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsNumberWhiteSpace(text.back()))
        text.remove_suffix(1);

    // from_chars takes a minus but no plus; after a plus only digits may follow.
    if (!text.empty() && text.front() == '+')
    {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9')
            return std::nullopt;
    }

    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

void CliArgs::ParseSingleArg(std::string_view arg, CliArgsAccumulator& accumulator)
{
    auto rest = [arg](std::string_view prefix) { return std::string(arg.substr(prefix.size())); };

    if (arg.starts_with(kWsPort))
        accumulator.WsPortOverride = ParsePort(arg.substr(kWsPort.size()));
    else if (arg.starts_with(kWsAuthToken))
        accumulator.WsAuthToken = rest(kWsAuthToken);
    else if (arg.starts_with(kLogDir))
        accumulator.LogDir = rest(kLogDir);
    else if (arg.starts_with(kLogPrefix))
        accumulator.LogPrefix = rest(kLogPrefix);
    else if (arg.starts_with(kConfigDir))
        accumulator.ConfigDir = rest(kConfigDir);
    else if (arg.starts_with(kFirmwareDir))
        accumulator.FirmwareDir = rest(kFirmwareDir);
    else if (arg == "--dry-run")
        accumulator.DryRun = true;
    else if (arg == "--elevated")
        accumulator.Elevated = true;
    else if (arg == "--no-discovery")
        accumulator.NoDiscovery = true;
    else if (const std::optional<std::int32_t> pid = TryParseInt32(arg))
        accumulator.ParentPid = pid;
}

CliArgs CliArgs::Parse(std::span<const std::string> args)
{
    CliArgsAccumulator accumulator;
    for (const std::string& arg : args)
        ParseSingleArg(arg, accumulator);
    return CliArgs(std::move(accumulator));
}

std::string FormatArgumentsLine(std::span<const std::string> args)
{
    std::string line = "[tandle] Args: [";
    bool first = true;
    for (const std::string& arg : args)
    {
        if (!first)
            line += "], [";
        first = false;
        if (std::string_view(arg).starts_with(kWsAuthToken))
        {
            line += kWsAuthToken;
            line += "***";
        }
        else
        {
            line += arg;
        }
    }
    line += ']';
    return line;
}

} // namespace orvik::service

// Runs simulated devices from the command line until SIGINT or SIGTERM:
//
//   orvik_sim_device [--profiles DIR] [--idle-timeout MS] PROFILE@ADDRESS[:PORT[,PORT...]]...
//
// e.g. orvik_sim_device kr-726@127.0.10.1:80,5001 tl-226@127.0.10.2
// Once a device listens it prints "ready PROFILE ADDRESS PORT[,PORT...] MAC" (the ports as
// bound, so 0 shows the system's choice); a KR module adds " ascii=PORT modbus=PORT", its I/O
// protocols' ports.
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <vector>

#include "sim/DeviceSimulator.h"

namespace
{

using orvik::sim::DeviceOptions;

constexpr int UsageError = 2;

struct Arguments
{
    std::filesystem::path Profiles = orvik::sim::DefaultProfileDirectory();
    std::optional<std::chrono::milliseconds> IdleTimeout;
    std::vector<DeviceOptions> Devices;
};

std::optional<unsigned> ParseNumber(std::string_view text, unsigned max)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

std::optional<DeviceOptions> ParseDevice(std::string_view text)
{
    const auto at = text.find('@');
    if (at == std::string_view::npos || at == 0)
        return std::nullopt;
    DeviceOptions options;
    options.ServeIo = true;
    options.Profile = std::string(text.substr(0, at));
    std::string_view rest = text.substr(at + 1);
    const auto colon = rest.find(':');
    boost::system::error_code error;
    options.Address = boost::asio::ip::make_address_v4(rest.substr(0, colon), error);
    if (error)
        return std::nullopt;
    if (colon != std::string_view::npos)
    {
        options.Ports.clear();
        std::string_view ports = rest.substr(colon + 1);
        while (true)
        {
            const auto comma = ports.find(',');
            const auto port = ParseNumber(ports.substr(0, comma), 65535);
            if (!port)
                return std::nullopt;
            options.Ports.push_back(static_cast<std::uint16_t>(*port));
            if (comma == std::string_view::npos)
                break;
            ports = ports.substr(comma + 1);
        }
    }
    return options;
}

std::optional<Arguments> ParseArguments(int argc, char** argv)
{
    Arguments arguments;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        if ((arg == "--profiles" || arg == "--idle-timeout") && i + 1 < argc)
        {
            const std::string_view value = argv[++i];
            if (arg == "--profiles")
            {
                arguments.Profiles = value;
                continue;
            }
            const auto ms = ParseNumber(value, 86'400'000);
            if (!ms)
                return std::nullopt;
            arguments.IdleTimeout = std::chrono::milliseconds(*ms);
            continue;
        }
        auto device = ParseDevice(arg);
        if (!device)
            return std::nullopt;
        arguments.Devices.push_back(std::move(*device));
    }
    if (arguments.Devices.empty())
        return std::nullopt;
    return arguments;
}

std::string JoinPorts(const std::vector<std::uint16_t>& ports)
{
    std::string text;
    for (const auto port : ports)
        text += (text.empty() ? "" : ",") + std::to_string(port);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    const auto arguments = ParseArguments(argc, argv);
    if (!arguments)
    {
        std::cerr << "usage: orvik_sim_device [--profiles DIR] [--idle-timeout MS] "
                     "PROFILE@ADDRESS[:PORT[,PORT...]]...\n";
        return UsageError;
    }

    // Blocked before any thread starts, so every thread inherits the mask and sigwait() below
    // is the only place the signals arrive.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try
    {
        orvik::sim::DeviceSimulator simulator(2, arguments->Profiles);
        for (const auto& options : arguments->Devices)
        {
            auto& device = simulator.Add(options);
            device.SetIdleTimeout(arguments->IdleTimeout);
            const auto state = device.Model().Snapshot();
            std::cout << "ready " << state.Profile << ' ' << device.AddressText() << ' '
                      << JoinPorts(device.Ports()) << ' ' << state.Settings.Get("macaddr").value_or("");
            if (device.HasIo())
                std::cout << " ascii=" << device.AsciiPort() << " modbus=" << device.ModbusPort();
            std::cout << std::endl;
        }
        int received = 0;
        sigwait(&stopSignals, &received);
    }
    catch (const std::exception& e)
    {
        std::cerr << "orvik_sim_device: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

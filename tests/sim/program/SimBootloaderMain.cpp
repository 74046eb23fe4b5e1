// A simulated bootloader from the command line, for trying a firmware transfer by hand:
//   orvik_sim_bootloader [--device ADDR] [--target ADDR] [--bootp-port N] [--tftp-port N]
//                        [--client-port N] [--family KR|TL] [--name SNAME] [--vendor TEXT]
//                        [--stuck MS]
// Prints "reply SERVER FILE" once answered, "stage N BYTES" per stage, and "done" or
// "error TEXT". With --stuck it sends a request every MS milliseconds until SIGINT or SIGTERM.

#include "sim/SimBootloader.h"

#include <atomic>

#include <csignal>
#include <iostream>
#include <string>

namespace {

std::atomic<bool> stopRequested = false;

void OnSignal(int) { stopRequested = true; }

} // namespace

int main(int argc, char** argv)
{
    orvik::sim::BootloaderOptions options;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--device")
            options.DeviceAddress = value;
        else if (key == "--target")
            options.BootpTarget = value;
        else if (key == "--bootp-port")
            options.BootpPort = static_cast<std::uint16_t>(std::stoi(value));
        else if (key == "--tftp-port")
            options.TftpPort = static_cast<std::uint16_t>(std::stoi(value));
        else if (key == "--client-port")
            options.ClientPort = static_cast<std::uint16_t>(std::stoi(value));
        else if (key == "--family")
            options.Files = orvik::sim::BootloaderFiles(value);
        else if (key == "--name")
            options.ServerName = value;
        else if (key == "--vendor")
            options.Vendor = value;
        else if (key == "--stuck")
            options.BootpEvery = std::chrono::milliseconds(std::stoi(value));
        else
        {
            std::cerr << "unknown option " << key << "\n";
            return 2;
        }
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    const orvik::sim::BootloaderResult result = orvik::sim::RunBootloader(options, &stopRequested);
    if (result.Reply)
        std::cout << "reply " << result.Reply->GetServerNameString() << " " << result.Reply->GetBootFileString() << "\n";
    for (std::size_t i = 0; i < result.Stages.size(); ++i)
        std::cout << "stage " << i << " " << result.Stages[i].size() << "\n";
    if (!result.Error.empty() && !options.BootpEvery)
    {
        std::cout << "error " << result.Error << std::endl;
        return 1;
    }
    std::cout << "done" << std::endl;
    return 0;
}

#pragma once

// What the upgrade procedure tests share: a network provider whose interface list, ping answer
// and local addresses a test can fix, a clock whose waits pass at once, a progress sink that
// records, a KR image file, and a simulated KR device on loopback with its device record.

#include "access/comms/CgiCommandClient.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "access/network/INetworkProvider.h"
#include "records/models/QuorvexDevice.h"
#include "service/logging/Logger.h"
#include "service/runtime/Errors.h"
#include "service/runtime/IoRuntime.h"
#include "service/text/NumberText.h"
#include "sim/DeviceSimulator.h"
#include "sim/SimulatedDevice.h"
#include "support/CapturingLogSink.h"
#include "support/FirmwareImageBuilder.h"
#include "support/RuntimeTest.h"
#include "support/TempDir.h"
#include "upgrade/FirmwareUpgradeProgress.h"
#include "upgrade/UpgradeTimings.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvik::test {

// The real provider, with the interface list, the ping's answer and the local addresses fixed
// when a test sets them; counts the lookups.
class ScriptedNetworkProvider final : public access::INetworkProvider
{
public:
    ScriptedNetworkProvider() = default;
    // HTTP through a client of the test's own: a test in a network namespace of its own needs
    // one whose thread was started there.
    explicit ScriptedNetworkProvider(std::shared_ptr<access::HttpClient> client) : inner_(std::move(client)) {}

    boost::asio::awaitable<access::HttpResponse> GetAsync(std::string url, std::chrono::milliseconds timeout,
                                                          runtime::CancellationToken token, std::size_t maxBodyBytes,
                                                          access::RedirectScope redirects) override
    {
        co_return co_await inner_.GetAsync(std::move(url), timeout, std::move(token), maxBodyBytes, redirects);
    }

    boost::asio::awaitable<bool> PingAsync(boost::asio::ip::address address, std::int32_t timeoutMs,
                                           runtime::CancellationToken token) override
    {
        ++Pings;
        LastPingTimeoutMs = timeoutMs;
        if (PingAnswer)
            co_return *PingAnswer;
        co_return co_await inner_.PingAsync(address, timeoutMs, std::move(token));
    }

    std::vector<access::NetworkInterfaceInfo> GetNetworkInterfaces() const override
    {
        ++InterfaceLookups;
        return Interfaces ? *Interfaces : inner_.GetNetworkInterfaces();
    }

    std::optional<boost::asio::ip::address> GetOutboundAddress(const boost::asio::ip::address& remote) const override
    {
        return inner_.GetOutboundAddress(remote);
    }

    boost::asio::awaitable<bool> TryTcpConnectAsync(boost::asio::ip::address address, std::int32_t port,
                                                    std::int32_t timeoutMs, runtime::CancellationToken token) override
    {
        co_return co_await inner_.TryTcpConnectAsync(address, port, timeoutMs, std::move(token));
    }

    std::vector<boost::asio::ip::address> GetLocalIPAddresses(const boost::asio::ip::address& target,
                                                              const boost::asio::ip::address& mask) const override
    {
        ++LocalAddressLookups;
        return LocalAddresses ? *LocalAddresses : inner_.GetLocalIPAddresses(target, mask);
    }

    std::optional<std::vector<access::NetworkInterfaceInfo>> Interfaces;
    std::optional<bool> PingAnswer;
    std::optional<std::vector<boost::asio::ip::address>> LocalAddresses;
    mutable std::atomic<int> InterfaceLookups{0};
    mutable std::atomic<int> LocalAddressLookups{0};
    std::atomic<int> Pings{0};
    std::atomic<std::int32_t> LastPingTimeoutMs{0};

private:
    access::DefaultNetworkProvider inner_;
};

inline access::NetworkInterfaceInfo UpgradeInterface(std::string name, std::string address, std::string mask,
                                                     access::NetworkInterfaceType type = access::NetworkInterfaceType::Ethernet)
{
    access::NetworkInterfaceInfo info;
    info.Name = std::move(name);
    info.IPv4Address = boost::asio::ip::make_address(address);
    info.SubnetMask = boost::asio::ip::make_address(mask);
    info.InterfaceIndex = 1;
    info.IsOperational = true;
    info.SupportsMulticast = true;
    info.InterfaceType = type;
    info.Description = "test interface";
    return info;
}

// Waits pass at once and move the clock on by their length; a cancelled token still ends them.
class InstantClock final : public upgrade::IUpgradeClock
{
public:
    TimePoint Now() const override { return TimePoint{} + std::chrono::nanoseconds(elapsed_.load()); }

    boost::asio::awaitable<void> DelayAsync(std::chrono::steady_clock::duration delay,
                                            runtime::CancellationToken token) const override
    {
        token.ThrowIfCancellationRequested();
        elapsed_ += std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
        // Give the other flows of the pool their turn, as a timer wait would.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        token.ThrowIfCancellationRequested();
    }

    std::chrono::nanoseconds Elapsed() const { return std::chrono::nanoseconds(elapsed_.load()); }

private:
    mutable std::atomic<std::int64_t> elapsed_{0};
};

class RecordingSink final : public upgrade::IProgressSink
{
public:
    void Report(const upgrade::FirmwareUpgradeProgress& progress) override
    {
        std::function<void(const upgrade::FirmwareUpgradeProgress&)> hook;
        {
            const std::lock_guard lock(mutex_);
            reports_.push_back(progress);
            times_.push_back(std::chrono::steady_clock::now());
            hook = onReport_;
        }
        if (hook)
            hook(progress);
    }

    void OnReport(std::function<void(const upgrade::FirmwareUpgradeProgress&)> hook)
    {
        const std::lock_guard lock(mutex_);
        onReport_ = std::move(hook);
    }

    std::vector<upgrade::FirmwareUpgradeProgress> Reports() const
    {
        const std::lock_guard lock(mutex_);
        return reports_;
    }

    // When each report arrived.
    std::vector<std::chrono::steady_clock::time_point> Times() const
    {
        const std::lock_guard lock(mutex_);
        return times_;
    }

    std::vector<std::string> Messages() const
    {
        std::vector<std::string> messages;
        for (const auto& report : Reports())
            messages.push_back(report.StatusMessage.value_or(""));
        return messages;
    }

private:
    mutable std::mutex mutex_;
    std::vector<upgrade::FirmwareUpgradeProgress> reports_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    std::function<void(const upgrade::FirmwareUpgradeProgress&)> onReport_;
};

// High ports of this process's own, so that tests need no privilege and parallel test
// programs do not meet: BOOTP, TFTP and client port.
inline upgrade::UpgradePorts TestPorts(int slot = 0)
{
    const int base = 20000 + static_cast<int>(::getpid() % 2000) * 6 + slot * 3;
    return upgrade::UpgradePorts{base, base + 1, base + 2};
}

// Short transfer windows; the silence bound stays above the longest back-off.
inline upgrade::UpgradeTimings FastTimings()
{
    using namespace std::chrono_literals;
    upgrade::UpgradeTimings timings;
    timings.CommandPause = 0ms;
    timings.RebootTimeout = 20s;
    timings.RebootPoll = 20ms;
    timings.UdpDrain = 100ms;
    timings.UdpListen = 300ms;
    timings.Transfer.BootpWindow = 20ms;
    timings.Transfer.RrqWindow = 20ms;
    // The transfer's own length: a window that closes while an acknowledgement arrives can cost
    // that acknowledgement, and a device does not acknowledge its last block twice.
    timings.Transfer.AckWindow = 50ms;
    timings.Transfer.RetryBackoff = {200ms, 400ms, 800ms, 1600ms, 3200ms};
    timings.Transfer.InactivityTimeout = 4000ms;
    return timings;
}

// KR 131 "8.18-2": a 1,000-byte bootloader and a 10,000-byte application.
inline std::vector<std::uint8_t> Kr131Image()
{
    return FirmwareImageBuilder::SegmentedImage({"F", "12", "V", "8.18-2", "KR", "131"}, 1000, 0, 10000);
}

inline std::string WriteFile(const TempDir& directory, const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    const std::filesystem::path path = directory.Path() / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

// A device record of a simulated device, as discovery would have made it.
inline std::shared_ptr<records::QuorvexDevice> DeviceRecord(sim::SimulatedDevice& device, std::string model = "KR-131",
                                                           std::string version = "8.10",
                                                           records::DeviceFamily family = records::DeviceFamily::KR)
{
    records::QuorvexDeviceSnapshot values;
    values.MacAddress = device.Model().Setting("macaddr");
    values.IPAddress = device.Address();
    values.ModelNumber = std::move(model);
    values.FirmwareVersion = std::move(version);
    values.Family = family;
    values.WebPort = device.Port();
    return std::make_shared<records::QuorvexDevice>(std::move(values));
}

} // namespace orvik::test

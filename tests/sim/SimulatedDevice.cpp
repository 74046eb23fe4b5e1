#include "sim/SimulatedDevice.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvik::sim
{

SimulatedDevice::SimulatedDevice(boost::asio::any_io_executor executor, DeviceState state,
                                 const boost::asio::ip::address_v4& address, std::vector<std::uint16_t> ports,
                                 std::shared_ptr<InFlightGauge> sharedGauge, bool serveIo,
                                 std::optional<std::uint16_t> asciiPort, std::optional<std::uint16_t> modbusPort)
    : address_(address), ports_(std::move(ports)), model_(std::move(state)),
      gauge_(std::make_shared<InFlightGauge>())
{
    const DeviceState snapshot = model_.Snapshot();
    if (serveIo && snapshot.Family == "KR")
    {
        const auto settingPort = [&](std::string_view name, std::uint16_t fallback)
        {
            const auto text = snapshot.Settings.Get(name);
            return text && !text->empty() ? static_cast<std::uint16_t>(std::stoi(*text)) : fallback;
        };
        asciiPort_ = asciiPort.value_or(settingPort("dtcpport", 9500));
        modbusPort_ = modbusPort.value_or(settingPort("mtcpport", 502));
        io_ = std::make_unique<IoModule>(snapshot);
        ioServer_ = std::make_unique<IoServer>(executor, *io_, ioFaults_, ioRequests_,
                                               [this](const std::vector<std::string>& clients)
                                               { model_.Update([&](DeviceState& s) { s.SetConnections(clients); }); });
    }
    std::vector<std::shared_ptr<InFlightGauge>> gauges{gauge_};
    if (sharedGauge)
        gauges.push_back(std::move(sharedGauge));
    server_ = std::make_unique<HttpServer>(
        std::move(executor), [this](const HttpRequest& request) { return Answer(request); },
        std::move(gauges));
    if (ports_.empty())
        ports_.push_back(80);
    Start();
}

SimulatedDevice::~SimulatedDevice()
{
    stopUpgrade_ = true;
    if (upgradeThread_.joinable())
        upgradeThread_.join();
    server_->Stop();
    if (ioServer_)
        ioServer_->Stop();
}

IoModule& SimulatedDevice::Io()
{
    if (!io_)
        throw std::logic_error("this simulated device has no I/O module");
    return *io_;
}

std::string SimulatedDevice::OpenAsciiTerminal()
{
    Io();
    return ioServer_->OpenPseudoTerminal();
}

void SimulatedDevice::ServeAsciiOnTerminal(const std::string& path)
{
    Io();
    ioServer_->ServeTerminal(path);
}

std::string SimulatedDevice::Url(std::string_view pathAndQuery, std::optional<std::uint16_t> port) const
{
    return "http://" + AddressText() + ":" + std::to_string(port.value_or(Port())) +
           std::string(pathAndQuery);
}

void SimulatedDevice::Start()
{
    if (listening_)
        return;
    try
    {
        // Ports chosen by the system on the first start are kept, so a restarted device is
        // found where it was.
        for (auto& port : ports_)
            port = server_->Listen(address_, port);
        if (ioServer_)
        {
            asciiPort_ = ioServer_->Listen(IoProtocolKind::Ascii, address_, asciiPort_);
            modbusPort_ = ioServer_->Listen(IoProtocolKind::Modbus, address_, modbusPort_);
            model_.Update(
                [&](DeviceState& state)
                {
                    state.Settings.Set("dtcpport", std::to_string(asciiPort_));
                    state.Settings.Set("mtcpport", std::to_string(modbusPort_));
                });
        }
    }
    catch (...)
    {
        server_->Stop();
        if (ioServer_)
            ioServer_->Stop();
        throw;
    }
    listening_ = true;
}

void SimulatedDevice::Stop()
{
    server_->Stop();
    if (ioServer_)
        ioServer_->Stop();
    listening_ = false;
}

void SimulatedDevice::CloseIdleConnections()
{
    server_->CloseIdleConnections();
}

void SimulatedDevice::SetIdleTimeout(std::optional<std::chrono::milliseconds> timeout)
{
    server_->SetIdleTimeout(timeout);
}

std::size_t SimulatedDevice::OpenConnections() const
{
    return server_->OpenConnections();
}

HttpReply SimulatedDevice::Answer(const HttpRequest& request)
{
    requests_.Add(request);
    const std::string_view target = request.Target;
    const auto fault = faults_.Take(target.substr(0, target.find('?')));
    const DeviceState before = model_.Snapshot();
    const PageAnswer page = model_.Serve(request.Method, target, !fault || fault->ActOnRequest);

    HttpReply reply;
    reply.Status = page.Status;
    reply.Headers.emplace_back("Content-Type", page.ContentType);
    reply.Body = page.Body;
    if (fault)
        ApplyFault(*fault, reply);
    // A device that answers with an error did nothing; one whose answer is lost (a stalled or
    // silent reply) did what it was asked.
    bool upgrades = false;
    {
        const std::lock_guard lock(upgradeMutex_);
        upgrades = upgrade_.has_value();
    }
    if (upgrades && reply.Status == 200 && target.starts_with("/upg.cgi"))
    {
        const DeviceState after = model_.Snapshot();
        if (after.UdpTests.size() > before.UdpTests.size())
        {
            const UdpTestRequest& test = after.UdpTests.back();
            bool unanswered = false;
            {
                const std::lock_guard lock(upgradeMutex_);
                unanswered = upgrade_->UnansweredPorts.contains(std::stoi(test.RemotePort));
            }
            if (unanswered)
                ApplyFault(faults::NeverAnswer(), reply);
            else
                SendUdpTest(request, test);
        }
        if (after.UpgradeModeRequests.size() > before.UpgradeModeRequests.size() &&
            after.UpgradeModeRequests.back() == "1")
            StartBootloader();
    }
    return reply;
}

void SimulatedDevice::SetUpgradeBehaviour(UpgradeBehaviour behaviour)
{
    const std::lock_guard lock(upgradeMutex_);
    upgrade_ = std::move(behaviour);
}

bool SimulatedDevice::InUpgrade() const
{
    const std::lock_guard lock(upgradeMutex_);
    return inUpgrade_;
}

std::optional<BootloaderResult> SimulatedDevice::WaitForUpgradeEnd(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(upgradeMutex_);
    if (!upgradeEnded_.wait_for(lock, timeout, [&] { return !inUpgrade_ && lastUpgrade_.has_value(); }))
        return std::nullopt;
    return lastUpgrade_;
}

void SimulatedDevice::SendUdpTest(const HttpRequest& request, const UdpTestRequest& test)
{
    UpgradeBehaviour behaviour;
    {
        const std::lock_guard lock(upgradeMutex_);
        behaviour = upgrade_.value_or(UpgradeBehaviour{});
    }
    const int localPort = std::stoi(test.LocalPort);
    const int remotePort = std::stoi(test.RemotePort);
    if (behaviour.SilentPorts.contains(remotePort) || !request.RemoteAddress.is_v4())
        return;
    const DeviceState state = model_.Snapshot();
    std::string payload = state.Settings.Get("macaddr").value_or("");
    std::transform(payload.begin(), payload.end(), payload.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    payload = behaviour.UdpTestPayload.value_or(payload);

    const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        return;
    const int on = 1;
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(handle, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(localPort));
    local.sin_addr.s_addr = htonl(behaviour.UdpTestSource.value_or(address_).to_uint());
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(remotePort));
    std::uint32_t destination = request.RemoteAddress.to_v4().to_uint();
    if (test.Broadcast == "1")
    {
        const auto mask = boost::asio::ip::make_address_v4(state.Settings.Get("subnet").value_or("255.255.255.0"));
        destination = address_.to_uint() | ~mask.to_uint();
    }
    target.sin_addr.s_addr = htonl(destination);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0)
    {
        for (std::int32_t i = 0; i < behaviour.UdpTestDatagrams; ++i)
            ::sendto(handle, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    }
    ::close(handle);
}

void SimulatedDevice::StartBootloader()
{
    const std::lock_guard lock(upgradeMutex_);
    if (inUpgrade_)
        return;
    inUpgrade_ = true;
    lastUpgrade_.reset();
    if (upgradeThread_.joinable())
        upgradeThread_.join();
    upgradeThread_ = std::thread([this] { RunUpgrade(); });
}

void SimulatedDevice::RunUpgrade()
{
    UpgradeBehaviour behaviour;
    {
        const std::lock_guard lock(upgradeMutex_);
        behaviour = upgrade_.value_or(UpgradeBehaviour{});
    }
    // The answer to "upg=1" leaves before the pages go down.
    gauge_->WaitForAtMost(0, std::chrono::seconds(5));
    Stop();

    const DeviceState state = model_.Snapshot();
    BootloaderOptions options;
    unsigned bytes[6] = {};
    const std::string mac = state.Settings.Get("macaddr").value_or("");
    if (std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                    &bytes[5]) == 6)
    {
        for (int i = 0; i < 6; ++i)
            options.Mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bytes[i]);
    }
    options.DeviceAddress = AddressText();
    options.ClientPort = behaviour.ClientPort;
    options.ReplyBindAddress = behaviour.ReplyBindAddress;
    options.BootpTarget = behaviour.ServerAddress;
    options.BootpPort = behaviour.BootpPort;
    options.TftpPort = behaviour.TftpPort;
    options.Files = behaviour.Files.value_or(BootloaderFiles(state.Family));
    options.ReplyTimeout = std::chrono::seconds(20);
    BootloaderResult result = RunBootloader(options, &stopUpgrade_);

    if (result.Error.empty() && behaviour.ComesBack && !stopUpgrade_)
    {
        if (behaviour.VersionAfterUpgrade)
            model_.Update([&](DeviceState& s) { s.Settings.Set("fwver", *behaviour.VersionAfterUpgrade); });
        Start();
    }
    {
        const std::lock_guard lock(upgradeMutex_);
        lastUpgrade_ = std::move(result);
        inUpgrade_ = false;
    }
    upgradeEnded_.notify_all();
}

} // namespace orvik::sim

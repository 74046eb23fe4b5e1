#include "upgrade/StuckDeviceMonitor.h"

#include "access/network/INetworkProvider.h"
#include "access/network/UdpSockets.h"
#include "access/text/Regex.h"
#include "oui/MakerOui.h"
#include "records/models/RecordText.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"
#include "upgrade/protocol/BootpPacket.h"
#include "upgrade/protocol/BootpTransfer.h"
#include "service/text/AsciiCase.h"

#include <condition_variable>
#include <ostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

namespace orvik::upgrade {

namespace asio = boost::asio;
using asio::ip::udp;
using logging::LogLevel;

const logging::LogEvent<std::string, std::string> StuckDeviceMonitor::LogStuckDeviceDetected{
    LogLevel::Information, "LogStuckDeviceDetected", "Stuck device detected: MAC={MAC}, Model={Model}"};
const logging::LogEvent<std::int32_t, std::string> StuckDeviceMonitor::LogMonitorBindFailed{
    LogLevel::Warning, "LogMonitorBindFailed",
    "Stuck device monitor failed to bind UDP port {Port}: {Reason}. Recovery detection is disabled in this process."};

namespace {

const access::Regex& ModelRegex()
{
    static const access::Regex regex(StuckDeviceMonitor::ModelPattern);
    return regex;
}

} // namespace

std::string StuckDeviceEventArgs::ToString() const
{
    return records::RecordText("StuckDeviceEventArgs")
        .Add("MacAddress", MacAddress)
        .Add("ModelNumber", ModelNumber)
        .Add("DeviceAddress", DeviceAddress.to_string())
        .Add("LocalIpAtReceive", LocalIpAtReceive ? std::optional<std::string>(LocalIpAtReceive->to_string()) : std::nullopt)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const StuckDeviceEventArgs& args) { return out << args.ToString(); }

// One run: its cancellation, its socket and the signal that it has ended.
struct StuckDeviceMonitor::Run
{
    runtime::CancellationSource Source;
    std::unique_ptr<access::IUdpSocket> Socket;
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Ended = false;
    runtime::AsyncSignal EndedSignal;

    void MarkEnded()
    {
        {
            const std::lock_guard lock(Mutex);
            Ended = true;
        }
        Changed.notify_all();
        EndedSignal.Set();
    }
};

StuckDeviceMonitor::StuckDeviceMonitor(std::shared_ptr<access::INetworkProvider> network,
                                       const logging::LoggerFactory& loggers, asio::any_io_executor executor,
                                       std::int32_t port, StuckDeviceMonitorSettings settings)
    : network_(std::move(network)), logger_(loggers.CreateLogger(std::string(logging::kUpgradeCategory))),
      executor_(std::move(executor)), port_(port), settings_(settings)
{
}

StuckDeviceMonitor::~StuckDeviceMonitor()
{
    Dispose();
    std::shared_ptr<Run> run;
    {
        const std::lock_guard lock(mutex_);
        run = run_;
    }
    if (run)
    {
        std::unique_lock lock(run->Mutex);
        run->Changed.wait_for(lock, std::chrono::seconds(5), [&] { return run->Ended; });
    }
}

bool StuckDeviceMonitor::IsRunning() const
{
    const std::lock_guard lock(mutex_);
    return run_ != nullptr;
}

void StuckDeviceMonitor::Start()
{
    const std::lock_guard lock(mutex_);
    if (disposed_)
        throw runtime::ObjectDisposedError("StuckDeviceMonitor");
    if (run_)
        return;
    auto run = std::make_shared<Run>();
    run_ = run;
    try
    {
        run->Socket = network_->CreateUdpSocket(executor_, port_);
        udp::socket& socket = run->Socket->Socket();
        socket.set_option(asio::socket_base::reuse_address(true));
        socket.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(port_)));
    }
    catch (const std::exception& error)
    {
        const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
        LogMonitorBindFailed(logger_, port_, system ? system->code().message() : std::string(error.what()));
        if (run->Socket)
            run->Socket->Dispose();
        run->MarkEnded();
        return;
    }
    asio::co_spawn(executor_, MonitorLoopAsync(run), asio::detached);
}

asio::awaitable<void> StuckDeviceMonitor::StopAsync()
{
    // Not a coroutine itself: the run is taken away and cancelled at the call, before the caller
    // awaits anything, so a Start that follows the call begins a new run.
    std::shared_ptr<Run> run;
    {
        const std::lock_guard lock(mutex_);
        if (disposed_ && run_)
            throw runtime::ObjectDisposedError("StuckDeviceMonitor");
        run = std::move(run_);
        run_.reset();
    }
    if (run)
        run->Source.Cancel();
    return WaitForEndAsync(std::move(run));
}

asio::awaitable<void> StuckDeviceMonitor::WaitForEndAsync(std::shared_ptr<Run> run)
{
    if (run)
        co_await run->EndedSignal.WaitAsync();
}

void StuckDeviceMonitor::Dispose()
{
    const std::lock_guard lock(mutex_);
    if (disposed_)
        return;
    disposed_ = true;
    if (run_)
        run_->Source.Cancel();
}

asio::awaitable<void> StuckDeviceMonitor::MonitorLoopAsync(std::shared_ptr<Run> run)
{
    std::set<std::string> reported;
    const runtime::CancellationToken token = run->Source.Token();
    while (!token.IsCancellationRequested())
    {
        bool pause = false;
        try
        {
            const access::UdpReceiveResult received = co_await run->Socket->ReceiveFromAsync(token);
            ProcessBootpPacket(received, reported);
        }
        catch (const runtime::OperationCanceledError&)
        {
            break;
        }
        catch (const boost::system::system_error&)
        {
            pause = true;
        }
        catch (const std::exception& error)
        {
            logger_.Log(LogLevel::Debug, error, "Error in stuck device monitor");
        }
        if (pause)
        {
            try
            {
                co_await runtime::DelayAsync(settings_.ErrorBackoff, token);
            }
            catch (const runtime::OperationCanceledError&)
            {
                break;
            }
        }
    }
    run->Socket->Dispose();
    run->MarkEnded();
}

void StuckDeviceMonitor::ProcessBootpPacket(const access::UdpReceiveResult& received, std::set<std::string>& reported)
{
    const std::span<const std::uint8_t> datagram = received.Datagram();
    if (datagram.size() < protocol::BootpPacket::Size)
        return;
    const protocol::BootpPacket packet = protocol::BootpPacket::Deserialize(datagram);
    std::string mac;
    if (!IsStuckQuorvexDevice(packet, mac))
        return;
    if (!reported.insert(mac).second)
        return;
    const std::string model = ExtractModel(packet).value_or("Unknown");
    LogStuckDeviceDetected(logger_, mac, model);
    StuckDeviceFound.Raise(*this, StuckDeviceEventArgs{mac, model, received.RemoteEndPoint.address(), std::nullopt});
}

bool StuckDeviceMonitor::IsStuckQuorvexDevice(const protocol::BootpPacket& packet, std::string& mac)
{
    mac.clear();
    if (packet.Op != 1 || packet.Htype != 1 || packet.Hlen != 6 || !HasValidSname(packet))
        return false;
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = 0; i < 6; ++i)
    {
        hex.push_back(digits[packet.Chaddr[i] >> 4]);
        hex.push_back(digits[packet.Chaddr[i] & 0xF]);
    }
    if (!text::StartsWithIgnoreAsciiCase(hex, oui::MakerOui))
        return false;
    mac = FormatMac(hex);
    return true;
}

bool StuckDeviceMonitor::HasValidSname(const protocol::BootpPacket& packet)
{
    const std::string name = packet.GetServerNameString();
    for (std::string_view prefix : protocol::BootpTransfer::AcceptedServerNamePrefixes)
    {
        if (text::StartsWithIgnoreAsciiCase(name, prefix))
            return true;
    }
    return false;
}

std::optional<std::string> StuckDeviceMonitor::ExtractModel(const protocol::BootpPacket& packet)
{
    const std::string name = packet.GetServerNameString();
    for (const std::string& text : {packet.GetVendorString(), name})
    {
        const access::RegexMatch match = ModelRegex().Match(text);
        if (match)
            return std::string(match.Group("Family")) + "-" + std::string(match.Group("Model"));
    }
    if (text::StartsWithIgnoreAsciiCase(name, "velmonet_kr"))
        return "KR-???";
    if (text::StartsWithIgnoreAsciiCase(name, "stellaris"))
        return "TL-???";
    return std::nullopt;
}

std::string StuckDeviceMonitor::FormatMac(std::string_view hexDigits)
{
    std::string text;
    for (std::size_t i = 0; i + 1 < hexDigits.size() && i < 12; i += 2)
    {
        if (!text.empty())
            text.push_back(':');
        text.append(hexDigits.substr(i, 2));
    }
    return text;
}

} // namespace orvik::upgrade

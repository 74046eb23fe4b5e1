#pragma once

// Listens on the BOOTP server port for the maker's bootloaders that keep asking for firmware
// after an interrupted upgrade, and reports each device once per run through StuckDeviceFound.
// The elevated instance holds one for the life of the process.
//
// Start and StopAsync may be called from any thread and take effect in call order: StopAsync
// takes the current run away at once (a Start right after it begins a new run, even before the
// old one has finished) and then waits for that run's end.

#include "service/logging/Logger.h"
#include "service/runtime/Event.h"

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace orvik::access {
class INetworkProvider;
struct UdpReceiveResult;
} // namespace orvik::access

namespace orvik::upgrade {

namespace protocol {
class BootpPacket;
}

struct StuckDeviceEventArgs
{
    // Six upper-case hex pairs joined by ":".
    std::string MacAddress;
    // "KR-555", or "KR-???", "TL-???", "Unknown".
    std::string ModelNumber;
    // The request's source (0.0.0.0 for a bootloader without an address).
    boost::asio::ip::address DeviceAddress;
    // Never filled by the monitor.
    std::optional<boost::asio::ip::address> LocalIpAtReceive;

    friend bool operator==(const StuckDeviceEventArgs&, const StuckDeviceEventArgs&) = default;
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const StuckDeviceEventArgs& args);

struct StuckDeviceMonitorSettings
{
    // The pause after a failed receive, so that a lasting socket fault does not spin a core.
    std::chrono::milliseconds ErrorBackoff{250};
};

class StuckDeviceMonitor
{
public:
    static const logging::LogEvent<std::string, std::string> LogStuckDeviceDetected;
    static const logging::LogEvent<std::int32_t, std::string> LogMonitorBindFailed;

    // "F<digits>V<digits>.<digits>" then the family code and the model digits, anywhere in the text.
    static constexpr std::string_view ModelPattern = R"(F\d+V\d+\.\d+(?<Family>KR|TL|QX|NX)(?<Model>\d+))";

    // The loop runs on `executor`.
    StuckDeviceMonitor(std::shared_ptr<access::INetworkProvider> network, const logging::LoggerFactory& loggers,
                       boost::asio::any_io_executor executor, std::int32_t port = 67,
                       StuckDeviceMonitorSettings settings = {});
    // Disposes and waits (briefly) for a running loop to end.
    ~StuckDeviceMonitor();

    StuckDeviceMonitor(const StuckDeviceMonitor&) = delete;
    StuckDeviceMonitor& operator=(const StuckDeviceMonitor&) = delete;

    // Raised on the loop's flow, once per device and run.
    runtime::Event<const StuckDeviceMonitor&, const StuckDeviceEventArgs&> StuckDeviceFound;

    // Begins a run unless one exists; returns once the port is bound or the failure to bind it is
    // logged (that run then detects nothing until StopAsync). ObjectDisposedError after Dispose.
    void Start();
    // Ends the current run at the call (not when awaited) and gives the wait until its socket is
    // closed; nothing to wait for without a run.
    boost::asio::awaitable<void> StopAsync();
    // Cancels a run without waiting; Start refuses from then on.
    void Dispose();
    bool IsRunning() const;

    // One received datagram, with the run's set of reported MAC texts.
    void ProcessBootpPacket(const access::UdpReceiveResult& received, std::set<std::string>& reported);

    static bool IsStuckQuorvexDevice(const protocol::BootpPacket& packet, std::string& mac);
    static bool HasValidSname(const protocol::BootpPacket& packet);
    static std::optional<std::string> ExtractModel(const protocol::BootpPacket& packet);
    // "0123456789AB" -> "01:23:45:67:89:AB", case kept.
    static std::string FormatMac(std::string_view hexDigits);

private:
    struct Run;
    boost::asio::awaitable<void> MonitorLoopAsync(std::shared_ptr<Run> run);
    static boost::asio::awaitable<void> WaitForEndAsync(std::shared_ptr<Run> run);

    std::shared_ptr<access::INetworkProvider> network_;
    logging::Logger logger_;
    boost::asio::any_io_executor executor_;
    std::int32_t port_;
    StuckDeviceMonitorSettings settings_;
    mutable std::mutex mutex_;
    std::shared_ptr<Run> run_;
    bool disposed_ = false;
};

} // namespace orvik::upgrade

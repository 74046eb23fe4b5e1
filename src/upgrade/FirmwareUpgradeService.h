#pragma once

// Upgrades the firmware of one maker device over the network. The pre-flight validates device,
// image and network, binds the sockets of a new BootpServer and tests the UDP paths; the upgrade
// proper sends the device into its bootloader ("upg.cgi?upg=1"), serves the image over BOOTP
// and TFTP and waits for the device to answer on its web port again. Every step reports to the
// caller's progress sink and logs under "Quorvex.Orvik.Upgrade".
//
// Holds no state between calls: any number of calls, for different devices, may run at once.

#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"
#include "upgrade/FirmwareUpgradeProgress.h"
#include "upgrade/PreFlightResult.h"
#include "upgrade/UdpPreFlightTest.h"
#include "upgrade/UpgradeTimings.h"
#include "upgrade/protocol/BootpServer.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace orvik::access {
class CgiCommandClient;
class INetworkProvider;
class XmlEndpointClient;
} // namespace orvik::access

namespace orvik::records {
class QuorvexDevice;
}

namespace orvik::upgrade {

// What the pre-flight hands to the upgrade proper. Owns the bound server: disposing the context
// disposes the server and closes its sockets (a second Dispose reaches the server again, which
// ignores it). Used by one flow at a time.
class UpgradeContext final
{
public:
    UpgradeContext(std::shared_ptr<records::QuorvexDevice> device, std::shared_ptr<const FirmwareFile> firmware,
                   boost::asio::ip::address_v4 localIp, boost::asio::ip::address_v4 subnetMask,
                   protocol::MacBytes macBytes, std::unique_ptr<protocol::BootpServer> server,
                   std::optional<UdpPreFlightResult> udpResult);
    ~UpgradeContext();
    UpgradeContext(const UpgradeContext&) = delete;
    UpgradeContext& operator=(const UpgradeContext&) = delete;

    const std::shared_ptr<records::QuorvexDevice>& Device() const noexcept { return device_; }
    const FirmwareFile& Firmware() const noexcept { return *firmware_; }
    boost::asio::ip::address_v4 LocalIp() const noexcept { return localIp_; }
    boost::asio::ip::address_v4 SubnetMask() const noexcept { return subnetMask_; }
    const protocol::MacBytes& MacBytes() const noexcept { return macBytes_; }
    protocol::BootpServer& Server() const noexcept { return *server_; }
    // None when the UDP test did not complete.
    const std::optional<UdpPreFlightResult>& UdpResult() const noexcept { return udpResult_; }

    void Dispose();

private:
    std::shared_ptr<records::QuorvexDevice> device_;
    std::shared_ptr<const FirmwareFile> firmware_;
    boost::asio::ip::address_v4 localIp_;
    boost::asio::ip::address_v4 subnetMask_;
    protocol::MacBytes macBytes_;
    std::unique_ptr<protocol::BootpServer> server_;
    std::optional<UdpPreFlightResult> udpResult_;
};

class FirmwareUpgradeService
{
public:
    // The TL connection check reads one port page per serial port the device claims, each up to
    // the page client's time-out, inside the request: the count is bounded by the most serial
    // ports any product of the catalogue has.
    static constexpr std::int32_t MaxSerialPortsChecked = 8;

    FirmwareUpgradeService(std::shared_ptr<access::INetworkProvider> network,
                           std::shared_ptr<const access::XmlEndpointClient> xml,
                           std::shared_ptr<const access::CgiCommandClient> cgi, const logging::LoggerFactory& loggers,
                           UpgradeTimings timings = {}, UpgradePorts ports = {});

    // Validation, sockets bound, UDP paths tested. The context belongs to the caller. Fails as
    // validation does, with the binding error (nothing left bound), or with the cancellation.
    boost::asio::awaitable<std::unique_ptr<UpgradeContext>> PreFlightAsync(std::shared_ptr<records::QuorvexDevice> device,
                                                                          std::string firmwarePath,
                                                                          IProgressSink& progress,
                                                                          runtime::CancellationToken token);

    // The pre-flight and the upgrade proper; the sockets are released at the end in every case.
    boost::asio::awaitable<void> UpgradeAsync(std::shared_ptr<records::QuorvexDevice> device, std::string firmwarePath,
                                              IProgressSink& progress, runtime::CancellationToken token);

    // Hard faults (missing device values, an unreadable or incompatible image, an unreachable
    // device, no local address on the device's subnet) fail with the text the user sees;
    // everything else becomes a warning in the result and a "Warning: " report.
    boost::asio::awaitable<PreFlightResult> ValidateAsync(std::shared_ptr<records::QuorvexDevice> device,
                                                          std::string firmwarePath, IProgressSink& progress,
                                                          runtime::CancellationToken token);

    // ":" and "-" removed, six hexadecimal pairs. ArgumentError "Invalid MAC address: " + text
    // for another length, FormatError with the same text for a pair that is not hexadecimal.
    static protocol::MacBytes ParseMacAddress(std::string_view mac);

    // The connection entries of a device's "conns" list ("10.0.0.5:502|…") that do not belong
    // to this host, trimmed, in their order.
    static std::vector<std::string> ParseThirdPartyConnectionList(std::string_view text,
                                                                  const std::vector<std::string>& localAddresses);

private:
    struct NetworkEnvironment;

    boost::asio::awaitable<void> ExecuteUpgradeAsync(UpgradeContext& context, IProgressSink& progress,
                                                     runtime::CancellationToken token);
    boost::asio::awaitable<std::optional<UdpPreFlightResult>>
    RunUdpPreFlightTestAsync(const records::QuorvexDevice& device, protocol::BootpServer& server, IProgressSink& progress,
                             runtime::CancellationToken token);
    void ReportUdpTestResult(const UdpPreFlightResult& result, IProgressSink& progress) const;
    boost::asio::awaitable<void> SendUpgradeCommandAsync(const records::QuorvexDevice& device, IProgressSink& progress,
                                                         runtime::CancellationToken token);
    boost::asio::awaitable<void> WaitForDeviceRebootAsync(boost::asio::ip::address_v4 address, std::int32_t port,
                                                          IProgressSink& progress, runtime::CancellationToken token);

    std::shared_ptr<const FirmwareFile> ParseAndValidateFirmware(const records::QuorvexDevice& device,
                                                                 const std::string& path, WarningList& warnings,
                                                                 IProgressSink& progress) const;
    NetworkEnvironment ResolveNetworkEnvironment(boost::asio::ip::address_v4 deviceIp, WarningList& warnings,
                                                 IProgressSink& progress) const;
    boost::asio::awaitable<void> CheckActiveConnectionsAsync(const records::QuorvexDevice& device,
                                                             const NetworkEnvironment& environment,
                                                             WarningList& warnings, IProgressSink& progress,
                                                             runtime::CancellationToken token);
    boost::asio::awaitable<void> CheckTlConnectionsAsync(const records::QuorvexDevice& device,
                                                         const std::vector<std::string>& localAddresses,
                                                         WarningList& warnings, IProgressSink& progress,
                                                         runtime::CancellationToken token);
    boost::asio::awaitable<void> CheckKrConnectionsAsync(const records::QuorvexDevice& device,
                                                         const std::vector<std::string>& localAddresses,
                                                         WarningList& warnings, IProgressSink& progress,
                                                         runtime::CancellationToken token);
    std::vector<std::string> ExtractThirdPartyConnections(std::string_view text,
                                                          const std::vector<std::string>& localAddresses) const;
    logging::LogScope BeginDeviceScope(const records::QuorvexDevice& device, std::string_view deviceIp) const;

    std::shared_ptr<access::INetworkProvider> network_;
    std::shared_ptr<const access::XmlEndpointClient> xml_;
    std::shared_ptr<const access::CgiCommandClient> cgi_;
    logging::LoggerFactory loggers_;
    logging::Logger logger_;
    UpgradeTimings timings_;
    UpgradePorts ports_;
};

} // namespace orvik::upgrade

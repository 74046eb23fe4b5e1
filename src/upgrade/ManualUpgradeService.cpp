#include "upgrade/ManualUpgradeService.h"

#include "access/network/INetworkProvider.h"
#include "access/network/IPAddressUtilities.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Errors.h"
#include "upgrade/FirmwareFileParser.h"
#include "upgrade/FirmwareUpgradeService.h"
#include "upgrade/protocol/BootpServer.h"

#include <exception>

namespace orvik::upgrade {

namespace asio = boost::asio;
using asio::ip::address_v4;

namespace {

const logging::LogEvent<std::string, std::string, std::string> LogStartingManualUpgrade{
    logging::LogLevel::Information, 1473726615, "LogStartingManualUpgrade",
    "Starting manual firmware upgrade for device at {IP} (MAC={MAC}) using local IP {LocalIP}"};
const logging::LogEvent<std::string> LogManualUpgradeComplete{logging::LogLevel::Information, 2045114470,
                                                              "LogManualUpgradeComplete",
                                                              "Manual firmware upgrade complete for device at {IP}"};

} // namespace

ManualUpgradeService::ManualUpgradeService(std::shared_ptr<access::INetworkProvider> network,
                                           const logging::LoggerFactory& loggers, UpgradeTimings timings,
                                           UpgradePorts ports)
    : network_(std::move(network)), loggers_(loggers),
      logger_(loggers.CreateLogger(std::string(logging::kUpgradeCategory))), timings_(std::move(timings)), ports_(ports)
{
}

address_v4 ManualUpgradeService::ResolveLocalIp(address_v4 deviceIp, address_v4 subnetMask) const
{
    const std::vector<asio::ip::address> candidates = network_->GetLocalIPAddresses(deviceIp, subnetMask);
    if (candidates.empty())
        throw runtime::InvalidOperationError("No local IP address found on the same subnet as " + deviceIp.to_string() + ".");
    return address_v4(access::IPAddressUtilities::ToUInt32(candidates.front()));
}

asio::awaitable<void> ManualUpgradeService::UpgradeAsync(address_v4 deviceIp, std::string mac, address_v4 subnetMask,
                                                         std::string firmwarePath, IProgressSink& progress,
                                                         runtime::CancellationToken token,
                                                         std::optional<address_v4> localIp)
{
    const std::shared_ptr<const FirmwareFile> image = FirmwareFileParser::ParseFromFile(firmwarePath);
    if (!image)
        throw runtime::InvalidOperationError("Failed to parse firmware file: " + firmwarePath);
    const address_v4 local = localIp ? *localIp : ResolveLocalIp(deviceIp, subnetMask);
    const protocol::MacBytes macBytes = FirmwareUpgradeService::ParseMacAddress(mac);
    LogStartingManualUpgrade(logger_, deviceIp.to_string(), mac, local.to_string());

    protocol::BootpServer server(network_, loggers_, ports_.Bootp, ports_.Tftp, ports_.Client, timings_.Transfer);
    std::exception_ptr failure;
    try
    {
        co_await server.RunUpgradeAsync(macBytes, local, deviceIp, std::nullopt, *image, progress, token);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    server.Dispose();
    if (failure)
        std::rethrow_exception(failure);
    LogManualUpgradeComplete(logger_, deviceIp.to_string());
}

} // namespace orvik::upgrade

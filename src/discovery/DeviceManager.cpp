#include "discovery/DeviceManager.h"

#include "discovery/DiscoveryService.h"
#include "records/models/QuorvexDevice.h"
#include "service/logging/LogCategories.h"

#include <utility>

namespace orvik::discovery
{

using logging::LogEvent;
using logging::LogLevel;

const LogEvent<DeviceManager::OptionalText, DeviceManager::OptionalAddress> DeviceManager::LogDeviceOnline{
    LogLevel::Information, "LogDeviceOnline", "Device {Mac} at {IP} is back online"};
const LogEvent<DeviceManager::OptionalText, DeviceManager::OptionalAddress>
    DeviceManager::LogDeviceOfflineWithException{LogLevel::Information, "LogDeviceOfflineWithException",
                                                 "Device {Mac} at {IP} went offline"};
const LogEvent<DeviceManager::OptionalText, DeviceManager::OptionalAddress> DeviceManager::LogDeviceOffline{
    LogLevel::Information, "LogDeviceOffline", "Device {Mac} at {IP} went offline"};
const LogEvent<DeviceManager::Address> DeviceManager::LogManuallyAdding{LogLevel::Information, "LogManuallyAdding",
                                                                         "Manually adding device at {IP}"};
const LogEvent<DeviceManager::Address> DeviceManager::LogFetchingDeviceInfo{
    LogLevel::Information, "LogFetchingDeviceInfo", "Fetching device info from {IP}"};
const LogEvent<DeviceManager::Address, std::int32_t, std::string, std::string> DeviceManager::LogConfiguringDevice{
    LogLevel::Information, "LogConfiguringDevice", "Configuring device {IP}:{Port} \u2014 {Key}={Value}"};
const LogEvent<DeviceManager::Address, std::int32_t> DeviceManager::LogRebootingDevice{
    LogLevel::Information, "LogRebootingDevice", "Rebooting device at {IP}:{Port}"};
const LogEvent<DeviceManager::OptionalText, DeviceManager::OptionalAddress> DeviceManager::LogStartingUpgrade{
    LogLevel::Information, "LogStartingUpgrade", "Starting firmware upgrade for {Model} at {IP}"};
const LogEvent<DeviceManager::OptionalText> DeviceManager::LogCheckingForUpdate{
    LogLevel::Information, "LogCheckingForUpdate", "Checking for firmware update for {Model}"};

DeviceManager::DeviceManager(std::shared_ptr<DiscoveryService> discovery, const logging::LoggerFactory& loggers)
    : discovery_(std::move(discovery)), logger_(loggers.CreateLogger(std::string(logging::kDiscoveryCategory)))
{
    // The report goes on unchanged; only the sender becomes this object.
    discoveredSubscription_ = discovery_->DeviceDiscovered().Subscribe(
        [this](EventSender, const DiscoveryEventArgs& report) { deviceDiscovered_.Raise(this, report); });
    removedSubscription_ = discovery_->DeviceRemoved().Subscribe(
        [this](EventSender, const DiscoveryEventArgs& report) { deviceRemoved_.Raise(this, report); });
    genericSubscription_ = discovery_->GenericDeviceDiscovered().Subscribe(
        [this](EventSender, const GenericDiscoveryEventArgs& report) { genericDeviceDiscovered_.Raise(this, report); });
}

DeviceManager::~DeviceManager() = default;

boost::asio::awaitable<void> DeviceManager::StartDiscoveryAsync(runtime::CancellationToken token)
{
    logger_.Log(LogLevel::Information, "Starting device discovery");
    co_await discovery_->StartAsync(std::move(token));
}

boost::asio::awaitable<void> DeviceManager::StopDiscoveryAsync()
{
    logger_.Log(LogLevel::Information, "Stopping device discovery");
    co_await discovery_->StopAsync();
}

boost::asio::awaitable<void> DeviceManager::RestartDiscoveryAsync(runtime::CancellationToken token)
{
    logger_.Log(LogLevel::Information, "Restarting device discovery");
    co_await discovery_->RestartAsync(std::move(token));
}

boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>>
DeviceManager::AddDeviceAsync(Address address, runtime::CancellationToken token)
{
    LogManuallyAdding(logger_, address);
    co_return co_await discovery_->AddDeviceManuallyAsync(address, std::move(token));
}

} // namespace orvik::discovery

#include "discovery/DeviceManager.h"

#include "access/comms/CgiCommandClient.h"
#include "access/comms/CgiQuery.h"
#include "access/comms/ConfigPortDetector.h"
#include "access/comms/XmlEndpointClient.h"
#include "discovery/DiscoveryService.h"
#include "discovery/GhostPromoter.h"
#include "records/models/QuorvexDevice.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"
#include "service/runtime/PeriodicTimer.h"
#include "service/runtime/SlotGate.h"
#include "upgrade/FirmwareUpdateChecker.h"
#include "upgrade/FirmwareUpgradeService.h"

#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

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

namespace
{

// Counts the tasks a pass started and lets the pass wait until the last one has ended.
class TaskCount
{
public:
    void Started()
    {
        const std::lock_guard lock(mutex_);
        ++running_;
    }
    void Ended()
    {
        bool last = false;
        {
            const std::lock_guard lock(mutex_);
            last = --running_ == 0 && closed_;
        }
        if (last)
            allEnded_.Set();
    }
    // No more starts; completes once every started task has ended.
    boost::asio::awaitable<void> CloseAndWaitAsync()
    {
        bool none = false;
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
            none = running_ == 0;
        }
        if (none)
            allEnded_.Set();
        co_await allEnded_.WaitAsync();
    }

private:
    std::mutex mutex_;
    std::size_t running_ = 0;
    bool closed_ = false;
    runtime::AsyncSignal allEnded_;
};

} // namespace

DeviceManager::DeviceManager(std::shared_ptr<DiscoveryService> discovery, const logging::LoggerFactory& loggers)
    : DeviceManager(std::move(discovery), DeviceAccess{}, loggers)
{
}

DeviceManager::DeviceManager(std::shared_ptr<DiscoveryService> discovery, DeviceAccess access,
                             const logging::LoggerFactory& loggers, std::shared_ptr<GhostPromoter> ghostPromoter,
                             DeviceSchedules schedules)
    : discovery_(std::move(discovery)), access_(std::move(access)), ghostPromoter_(std::move(ghostPromoter)),
      schedules_(std::move(schedules)), logger_(loggers.CreateLogger(std::string(logging::kDiscoveryCategory)))
{
    // The report goes on unchanged; only the sender becomes this object.
    discoveredSubscription_ = discovery_->DeviceDiscovered().Subscribe(
        [this](EventSender, const DiscoveryEventArgs& report) { deviceDiscovered_.Raise(this, report); });
    removedSubscription_ = discovery_->DeviceRemoved().Subscribe(
        [this](EventSender, const DiscoveryEventArgs& report) { deviceRemoved_.Raise(this, report); });
    genericSubscription_ = discovery_->GenericDeviceDiscovered().Subscribe(
        [this](EventSender, const GenericDiscoveryEventArgs& report) { genericDeviceDiscovered_.Raise(this, report); });
}

DeviceManager::~DeviceManager()
{
    // The orderly shutdown has waited for the loops already (StopSchedulesAsync). Anyone else
    // gets them ended here: they run on the pool and use this object until they return, and a
    // cancelled loop returns at its next step.
    StopHealthChecks();
    StopGhostPromoter();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;)
    {
        {
            const std::lock_guard lock(loopsMutex_);
            std::erase_if(loops_, [](const auto& signal) { return signal->IsSet(); });
            if (loops_.empty())
                break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

boost::asio::awaitable<void> DeviceManager::StartDiscoveryAsync(runtime::CancellationToken token)
{
    logger_.Log(LogLevel::Information, "Starting device discovery");
    co_await discovery_->StartAsync(token);
    const auto executor = co_await boost::asio::this_coro::executor;
    StartHealthChecks(executor, token);
    StartGhostPromoter(executor, token);
}

boost::asio::awaitable<void> DeviceManager::StopDiscoveryAsync()
{
    logger_.Log(LogLevel::Information, "Stopping device discovery");
    StopHealthChecks();
    StopGhostPromoter();
    co_await discovery_->StopAsync();
}

boost::asio::awaitable<void> DeviceManager::RestartDiscoveryAsync(runtime::CancellationToken token)
{
    logger_.Log(LogLevel::Information, "Restarting device discovery");
    StopHealthChecks();
    StopGhostPromoter();
    co_await discovery_->RestartAsync(token);
    const auto executor = co_await boost::asio::this_coro::executor;
    StartHealthChecks(executor, token);
    StartGhostPromoter(executor, token);
}

boost::asio::awaitable<bool> DeviceManager::StopSchedulesAsync(std::chrono::steady_clock::duration bound)
{
    StopHealthChecks();
    StopGhostPromoter();
    std::vector<std::shared_ptr<runtime::AsyncSignal>> running;
    {
        const std::lock_guard lock(loopsMutex_);
        running = loops_;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (const auto& ended : running)
    {
        try
        {
            co_await runtime::WithCancellationAsync(ended->WaitAsync(), {},
                                                    std::max(deadline - std::chrono::steady_clock::now(),
                                                             std::chrono::steady_clock::duration::zero()));
        }
        catch (const runtime::TimeoutError&)
        {
            co_return false;
        }
    }
    co_return true;
}

// ---- schedules -------------------------------------------------------------------------------

void DeviceManager::StopSchedule(Schedule& schedule)
{
    if (schedule.Cancellation)
    {
        schedule.Cancellation->Cancel();
        schedule.Cancellation.reset();
    }
    if (schedule.Timer)
    {
        schedule.Timer->Dispose();
        schedule.Timer.reset();
    }
}

void DeviceManager::StartLoop(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> loop)
{
    auto ended = std::make_shared<runtime::AsyncSignal>();
    {
        const std::lock_guard lock(loopsMutex_);
        std::erase_if(loops_, [](const auto& signal) { return signal->IsSet(); });
        loops_.push_back(ended);
    }
    boost::asio::co_spawn(
        executor,
        [](boost::asio::awaitable<void> body, std::shared_ptr<runtime::AsyncSignal> done) -> boost::asio::awaitable<void>
        {
            try
            {
                co_await std::move(body);
            }
            catch (...)
            {
                // The loops end only by cancellation or by their own exits; nothing reaches here
                // that anyone could act on.
            }
            done->Set();
        }(std::move(loop), ended),
        boost::asio::detached);
}

void DeviceManager::StartHealthChecks(const boost::asio::any_io_executor& executor, runtime::CancellationToken parent)
{
    StopHealthChecks();
    if (!access_.Xml)
        return;
    health_.Cancellation =
        std::make_unique<runtime::CancellationSource>(runtime::CancellationSource::CreateLinked({parent}));
    health_.Timer = std::make_shared<runtime::PeriodicTimer>(schedules_.HealthPeriod);
    StartLoop(executor, RunHealthChecksAsync(health_.Timer, health_.Cancellation->Token()));
}

void DeviceManager::StopHealthChecks()
{
    StopSchedule(health_);
}

void DeviceManager::StartGhostPromoter(const boost::asio::any_io_executor& executor, runtime::CancellationToken parent)
{
    if (!ghostPromoter_)
        return;
    StopGhostPromoter();
    ghost_.Cancellation =
        std::make_unique<runtime::CancellationSource>(runtime::CancellationSource::CreateLinked({parent}));
    ghost_.Timer = std::make_shared<runtime::PeriodicTimer>(schedules_.GhostInterval);
    StartLoop(executor, RunGhostPromoterAsync(ghost_.Timer, ghost_.Cancellation->Token()));
}

void DeviceManager::StopGhostPromoter()
{
    StopSchedule(ghost_);
}

boost::asio::awaitable<void> DeviceManager::RunHealthChecksAsync(std::shared_ptr<runtime::PeriodicTimer> timer,
                                                                 runtime::CancellationToken token)
{
    // The loop keeps its own timer: a replaced loop never waits on its successor's.
    for (;;)
    {
        const bool ticked = co_await timer->WaitForNextTickAsync(token);
        if (!ticked || token.IsCancellationRequested())
            co_return;
        co_await CheckAllDevicesAsync(token);
    }
}

boost::asio::awaitable<void> DeviceManager::CheckAllDevicesAsync(runtime::CancellationToken token)
{
    const std::vector<std::shared_ptr<records::QuorvexDevice>> snapshot = discovery_->Devices().Values();
    const auto executor = co_await boost::asio::this_coro::executor;
    // Devices that do not answer each hold a check for the XML client's whole time-out; checked
    // side by side, a pass over many of them stays within the period.
    const auto gate = std::make_shared<runtime::SlotGate>(schedules_.MaxChecksInFlight);
    const auto checks = std::make_shared<TaskCount>();
    for (const auto& device : snapshot)
    {
        if (token.IsCancellationRequested())
            break;
        if (!device->IPAddress())
            continue;
        try
        {
            co_await gate->AcquireAsync(token);
        }
        catch (const runtime::OperationCanceledError&)
        {
            break;
        }
        if (token.IsCancellationRequested())
        {
            gate->Release();
            break;
        }
        checks->Started();
        boost::asio::co_spawn(
            executor,
            [](DeviceManager* self, std::shared_ptr<records::QuorvexDevice> device, runtime::CancellationToken token,
               std::shared_ptr<runtime::SlotGate> gate, std::shared_ptr<TaskCount> checks) -> boost::asio::awaitable<void>
            {
                std::exception_ptr escaped;
                {
                    const runtime::SlotLease slot(std::move(gate));
                    try
                    {
                        co_await self->CheckDeviceHealthAsync(std::move(device), token);
                    }
                    catch (const runtime::OperationCanceledError&)
                    {
                    }
                    catch (...)
                    {
                        escaped = std::current_exception();
                    }
                }
                // Only the failure path itself can fail here (a state-change handler failing
                // while a failure is handled); the other checks and later passes go on.
                if (escaped)
                    self->logger_.Log(LogLevel::Warning, logging::LogException(escaped), "Health check pass failed");
                checks->Ended();
            }(this, device, token, gate, checks),
            boost::asio::detached);
    }
    // Every check started has ended before the pass does, also after a stop: a pass never
    // overlaps the next one and leaves nothing behind.
    co_await checks->CloseAndWaitAsync();
}

boost::asio::awaitable<void> DeviceManager::CheckDeviceHealthAsync(std::shared_ptr<records::QuorvexDevice> device,
                                                                   runtime::CancellationToken token)
{
    try
    {
        const std::optional<Address> address = device->IPAddress();
        if (!address)
            co_return;
        const std::optional<records::DeviceDescription> description =
            co_await access_.Xml->GetDescriptionAsync(*address, device->ConfigPort(), token);
        // A stopped or replaced schedule changes nothing, whatever the request gave.
        if (token.IsCancellationRequested())
            co_return;
        if (description)
            TransitionToOnline(device);
        else
            TransitionToOffline(device, nullptr);
    }
    catch (const runtime::OperationCanceledError&)
    {
        throw;
    }
    catch (...)
    {
        if (token.IsCancellationRequested())
            co_return;
        TransitionToOffline(device, std::current_exception());
    }
}

void DeviceManager::TransitionToOnline(const std::shared_ptr<records::QuorvexDevice>& device)
{
    const DateTimeOffset now = schedules_.UtcNow();
    bool cameBack = false;
    std::optional<std::string> mac;
    std::optional<Address> address;
    device->Update(
        [&](records::QuorvexDeviceSnapshot& values)
        {
            cameBack = values.DeviceState != records::DeviceState::Online;
            values.DeviceState = records::DeviceState::Online;
            values.LastSeen = now;
            if (cameBack)
            {
                mac = values.MacAddress;
                address = values.IPAddress;
            }
        });
    if (!cameBack)
        return;
    LogDeviceOnline(logger_, mac, address);
    EmitStateChanged(device);
}

void DeviceManager::TransitionToOffline(const std::shared_ptr<records::QuorvexDevice>& device,
                                        std::exception_ptr failure)
{
    bool wentOffline = false;
    std::optional<std::string> mac;
    std::optional<Address> address;
    device->Update(
        [&](records::QuorvexDeviceSnapshot& values)
        {
            // Offline, StuckInUpgrade and Assert keep their state.
            if (values.DeviceState != records::DeviceState::Online)
                return;
            wentOffline = true;
            values.DeviceState = records::DeviceState::Offline;
            mac = values.MacAddress;
            address = values.IPAddress;
        });
    if (!wentOffline)
        return;
    if (failure)
        LogDeviceOfflineWithException(logger_, logging::LogException(failure), mac, address);
    else
        LogDeviceOffline(logger_, mac, address);
    EmitStateChanged(device);
}

void DeviceManager::EmitStateChanged(const std::shared_ptr<records::QuorvexDevice>& device)
{
    if (deviceStateChanged_.HandlerCount() == 0)
        return;
    const DiscoveryEventArgs report{device, std::string(DiscoveryService::HealthCheckSource), schedules_.UtcNow()};
    deviceStateChanged_.Raise(this, report);
}

boost::asio::awaitable<void> DeviceManager::RunGhostPromoterAsync(std::shared_ptr<runtime::PeriodicTimer> timer,
                                                                  runtime::CancellationToken token)
{
    const bool initialEnded = co_await SweepAsync(token, "Initial ghost-promotion sweep failed");
    if (!initialEnded)
        co_return;
    // The timer counts from the start of the schedule, not from the end of the first sweep.
    for (;;)
    {
        const bool ticked = co_await timer->WaitForNextTickAsync(token);
        if (!ticked || token.IsCancellationRequested())
            co_return;
        const bool ended = co_await SweepAsync(token, "Periodic ghost-promotion sweep failed");
        if (!ended)
            co_return;
    }
}

boost::asio::awaitable<bool> DeviceManager::SweepAsync(runtime::CancellationToken token, std::string_view failureText)
{
    std::exception_ptr failure;
    try
    {
        co_await ghostPromoter_->RunOnceAsync(token);
    }
    catch (const runtime::OperationCanceledError&)
    {
        co_return false;
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    if (failure)
        logger_.Log(LogLevel::Debug, logging::LogException(failure), failureText);
    co_return true;
}

// ---- single-device operations ----------------------------------------------------------------

boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>>
DeviceManager::GetDeviceInfoAsync(Address address, runtime::CancellationToken token)
{
    LogFetchingDeviceInfo(logger_, address);
    const std::optional<std::int32_t> port =
        co_await access_.PortDetector->DetectConfigPortAsync(address, std::nullopt, token);
    if (!port)
    {
        logger_.Log(LogLevel::Warning, "Could not detect config port for {IP}", address);
        co_return nullptr;
    }
    // Read again although the detector has just read it: the record is built from this read.
    const std::optional<records::DeviceDescription> description =
        co_await access_.Xml->GetDescriptionAsync(address, *port, token);
    if (!description)
    {
        logger_.Log(LogLevel::Warning, "Failed to fetch description.xml from {IP}:{Port}", address, *port);
        co_return nullptr;
    }

    auto device = std::make_shared<records::QuorvexDevice>();
    const DateTimeOffset lastSeen = schedules_.UtcNow();
    const DateTimeOffset firstAdded = schedules_.UtcNow();
    device->Update(
        [&](records::QuorvexDeviceSnapshot& values)
        {
            values.IPAddress = address;
            values.ConfigPort = *port;
            values.LastSeen = lastSeen;
            values.FirstAdded = firstAdded;
        });
    device->ApplyDescription(*description);

    const std::optional<records::DeviceInfo> info = co_await access_.Xml->GetDeviceInfoAsync(address, *port, token);
    if (info)
    {
        device->Update(
            [&](records::QuorvexDeviceSnapshot& values)
            {
                if (info->FirmwareVersion)
                    values.FirmwareVersion = info->FirmwareVersion;
                if (info->FirmwareType)
                    values.FirmwareType = info->FirmwareType;
                if (info->McuMetadata)
                    values.McuMetadata = info->McuMetadata;
                if (info->DeviceName)
                    values.DeviceName = info->DeviceName;
                if (info->McuClass != records::McuClass::Unknown)
                    values.McuClass = info->McuClass;
            });
    }
    if (device->Family() != records::DeviceFamily::KR)
        co_return device;
    const std::optional<records::LineInfo> lines = co_await access_.Xml->GetLineInfoAsync(address, *port, token);
    if (lines)
        device->ApplyLineInfo(*lines);
    co_return device;
}

boost::asio::awaitable<records::CgiReturnCode> DeviceManager::ConfigureDeviceAsync(Address address, std::int32_t port,
                                                                                   std::string key, std::string value,
                                                                                   runtime::CancellationToken token)
{
    // A password written through here must reach no log file or stream.
    LogConfiguringDevice(logger_, address, port, key, access::IsSecretFieldName(key) ? std::string("***") : value);
    co_return co_await access_.Cgi->SetDeviceConfigAsync(address, port, std::move(key), std::move(value),
                                                         std::move(token));
}

boost::asio::awaitable<records::CgiReturnCode> DeviceManager::RebootDeviceAsync(Address address, std::int32_t port,
                                                                                runtime::CancellationToken token)
{
    LogRebootingDevice(logger_, address, port);
    co_return co_await access_.Cgi->RebootAsync(address, port, std::move(token));
}

boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>>
DeviceManager::AddDeviceAsync(Address address, runtime::CancellationToken token)
{
    LogManuallyAdding(logger_, address);
    co_return co_await discovery_->AddDeviceManuallyAsync(address, std::move(token));
}

std::shared_ptr<records::QuorvexDevice> DeviceManager::FindRegistered(const Address& address) const
{
    for (auto& device : discovery_->Devices().Values())
    {
        if (device->IPAddress() == address)
            return device;
    }
    return nullptr;
}

namespace
{

upgrade::FirmwareUpdateChecker& RequireChecker(const std::shared_ptr<upgrade::FirmwareUpdateChecker>& checker)
{
    if (!checker)
        throw runtime::InvalidOperationError("DeviceManager has no firmware update checker");
    return *checker;
}

upgrade::FirmwareUpgradeService& RequireUpgradeService(const std::shared_ptr<upgrade::FirmwareUpgradeService>& service)
{
    if (!service)
        throw runtime::InvalidOperationError("DeviceManager has no firmware upgrade service");
    return *service;
}

} // namespace

boost::asio::awaitable<void> DeviceManager::UpgradeFirmwareAsync(std::shared_ptr<records::QuorvexDevice> device,
                                                                 std::string firmwarePath,
                                                                 upgrade::IProgressSink& progress,
                                                                 runtime::CancellationToken token)
{
    // Held by the call, so a background upgrade keeps its service whatever becomes of the manager.
    const std::shared_ptr<upgrade::FirmwareUpgradeService> service = access_.UpgradeService;
    RequireUpgradeService(service);
    if (device)
        logger_.Log(LogStartingUpgrade, device->ModelNumber(), device->IPAddress());
    co_await service->UpgradeAsync(std::move(device), std::move(firmwarePath), progress, std::move(token));
}

boost::asio::awaitable<upgrade::PreFlightResult>
DeviceManager::ValidateUpgradeAsync(std::shared_ptr<records::QuorvexDevice> device, std::string firmwarePath,
                                    upgrade::IProgressSink& progress, runtime::CancellationToken token)
{
    const std::shared_ptr<upgrade::FirmwareUpgradeService> service = access_.UpgradeService;
    RequireUpgradeService(service);
    co_return co_await service->ValidateAsync(std::move(device), std::move(firmwarePath), progress, std::move(token));
}

boost::asio::awaitable<std::unique_ptr<upgrade::UpgradeContext>>
DeviceManager::PreFlightUpgradeAsync(std::shared_ptr<records::QuorvexDevice> device, std::string firmwarePath,
                                     upgrade::IProgressSink& progress, runtime::CancellationToken token)
{
    const std::shared_ptr<upgrade::FirmwareUpgradeService> service = access_.UpgradeService;
    RequireUpgradeService(service);
    co_return co_await service->PreFlightAsync(std::move(device), std::move(firmwarePath), progress, std::move(token));
}

boost::asio::awaitable<std::optional<upgrade::FirmwareUpdateInfo>>
DeviceManager::CheckForUpdateAsync(const records::QuorvexDevice& device, runtime::CancellationToken token)
{
    upgrade::FirmwareUpdateChecker& checker = RequireChecker(access_.UpdateChecker);
    logger_.Log(LogCheckingForUpdate, device.ModelNumber());
    co_return co_await checker.CheckForUpdateAsync(device, std::move(token));
}

boost::asio::awaitable<std::vector<upgrade::FirmwareUpdateInfo>>
DeviceManager::CheckForUpdatesAsync(std::vector<std::shared_ptr<records::QuorvexDevice>> devices,
                                    runtime::CancellationToken token)
{
    upgrade::FirmwareUpdateChecker& checker = RequireChecker(access_.UpdateChecker);
    upgrade::UpdateCheckPass pass;
    std::vector<upgrade::FirmwareUpdateInfo> updates;
    for (const std::shared_ptr<records::QuorvexDevice>& device : devices)
    {
        if (!device)
            continue;
        logger_.Log(LogCheckingForUpdate, device->ModelNumber());
        std::optional<upgrade::FirmwareUpdateInfo> update = co_await checker.CheckForUpdateAsync(*device, pass, token);
        if (update)
            updates.push_back(std::move(*update));
    }
    co_return updates;
}

} // namespace orvik::discovery

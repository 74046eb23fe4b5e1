// The "upgrade." methods that act on a device's bootloader: validation, pre-flight, the upgrade
// itself, and the recovery of a device left in its bootloader by a failed upgrade.
#include "upgrade/rpc/UpgradeHandler.h"

#include "access/network/INetworkProvider.h"
#include "access/network/IPAddressUtilities.h"
#include "bridge/StreamingBridge.h"
#include "discovery/DeviceManager.h"
#include "records/models/QuorvexDevice.h"
#include "service/json/IpAddressJson.h"
#include "service/json/JsonEnum.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Errors.h"
#include "upgrade/DryRunUpgradeSimulator.h"
#include "upgrade/FirmwareUpgradeService.h"
#include "upgrade/ManualUpgradeService.h"
#include "upgrade/RecoveryArmingState.h"
#include "upgrade/StuckDeviceMonitor.h"
#include "upgrade/rpc/OperationPushQueue.h"
#include "upgrade/rpc/UpgradePushGate.h"

#include <exception>
#include <mutex>
#include <utility>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

namespace orvik::upgrade {

using boost::asio::ip::address_v4;

namespace {

constexpr std::string_view NoUpgradeMethodSuffix = " does not support firmware upgrade (no upgrade method specified)";
constexpr std::string_view NoCapabilitySuffix = " does not support firmware upgrade";
constexpr std::string_view MonitorMissingText = "StuckDeviceMonitor is not registered";
constexpr std::string_view NotElevatedText = "Recovery is only available in the elevated tandle";
constexpr std::string_view InvalidAddressText = "An invalid IP address was specified.";

// A device described by parameters is configured on this port unless "configPort" says otherwise.
constexpr std::int32_t ParamDeviceConfigPort = 80;

const address_v4 DefaultSubnetMask = address_v4({255, 255, 255, 0});

const logging::LogEvent<std::string> LogPreflightFailed{logging::LogLevel::Error, "LogPreflightFailed",
                                                        "Upgrade pre-flight failed for {Ip}"};
const logging::LogEvent<std::string, std::string> LogPreflightUdpFailed{
    logging::LogLevel::Warning, "LogPreflightUdpFailed", "Upgrade pre-flight UDP test FAILED for {Ip}: {Paths}"};
const logging::LogEvent<std::string, std::string> LogUpgradeFailed{
    logging::LogLevel::Error, "LogUpgradeFailed", "Firmware upgrade failed for {DeviceMac} at {DeviceIp}"};
const logging::LogEvent<std::string, std::string> LogRecoveryTransferFailed{
    logging::LogLevel::Error, "LogRecoveryTransferFailed", "Recovery transfer failed for {Mac} at {DeviceIp}"};

FirmwareUpgradeProgress FailureProgress(const std::string& message)
{
    return FirmwareUpgradeProgress{UpgradeStage::Failed, 0, 0, 0, message};
}

std::string FailureMessage(const std::exception_ptr& failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
    catch (...)
    {
        return "Unknown error";
    }
}

std::string AddressText(const address_v4& address)
{
    return json::IpAddressText(boost::asio::ip::address(address));
}

boost::json::value OptionalText(const std::optional<std::string>& text)
{
    if (!text)
        return nullptr;
    return boost::json::value(*text);
}

// A value that may be absent, as the parameter readers give it, parsed as an IPv4 address.
std::optional<address_v4> OptionalAddress(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    return UpgradeHandler::ParseIPv4Address(*text);
}

records::DeviceFamily ParamFamily(const std::optional<std::string>& text)
{
    if (!text)
        return records::DeviceFamily::KR;
    for (const records::DeviceFamily family : {records::DeviceFamily::KR, records::DeviceFamily::TL,
                                               records::DeviceFamily::QX, records::DeviceFamily::NX})
    {
        if (*text == json::EnumName(family) || *text == std::to_string(static_cast<std::int32_t>(family)))
            return family;
    }
    return records::DeviceFamily::KR;
}

// Hands each report to the operation's queue, so the operation never waits for a push and its
// pushes keep their order.
class QueuedProgress final : public IProgressSink
{
public:
    enum class Kind
    {
        Validation,
        Upgrade
    };

    QueuedProgress(std::shared_ptr<OperationPushQueue> queue, std::shared_ptr<UpgradePushGate> gate, std::string mac,
                   Kind kind)
        : queue_(std::move(queue)), gate_(std::move(gate)), mac_(std::move(mac)), kind_(kind)
    {
    }

    void Report(const FirmwareUpgradeProgress& progress) override
    {
        queue_->Post([gate = gate_, progress, mac = mac_, kind = kind_] {
            gate->Push([&](bridge::StreamingBridge& bridge) {
                if (kind == Kind::Validation)
                    bridge.ReportValidationProgress(progress, mac);
                else
                    bridge.ReportUpgradeProgress(progress, mac);
            });
        });
    }

private:
    std::shared_ptr<OperationPushQueue> queue_;
    std::shared_ptr<UpgradePushGate> gate_;
    std::string mac_;
    Kind kind_;
};

// What a background upgrade or transfer holds: nothing of it refers to the handler group, which
// may be gone before the background work ends.
struct BackgroundServices
{
    std::shared_ptr<UpgradePushGate> Gate;
    std::shared_ptr<RecoveryArmingState> Recovery;
    std::shared_ptr<StuckDeviceMonitor> Monitor;
    std::shared_ptr<access::INetworkProvider> Network;
    logging::Logger Logger;
    boost::asio::any_io_executor Executor;
};

void StartMonitor(const BackgroundServices& services)
{
    try
    {
        services.Gate->Push([&](bridge::StreamingBridge& bridge) { bridge.StartStuckDeviceMonitor(*services.Monitor); });
    }
    catch (const std::exception& error)
    {
        // A monitor disposed by the shutdown, or a port taken: the window is armed all the same.
        services.Logger.Log(logging::LogLevel::Warning, logging::LogException(error),
                            "The stuck-device monitor could not be started");
    }
}

// In the elevated instance: arms the window for the device, starts the monitor and announces the
// window through the operation's queue, behind its failure report.
void ArmRecoveryAfterFailure(const BackgroundServices& services, OperationPushQueue& queue, const std::string& mac,
                             const std::string& firmwarePath, address_v4 deviceIp)
{
    if (!services.Recovery || !services.Monitor)
        return;
    std::optional<address_v4> localIp;
    address_v4 subnetMask = DefaultSubnetMask;
    if (services.Network)
    {
        const std::vector<access::NetworkInterfaceInfo> interfaces = services.Network->GetNetworkInterfaces();
        const std::optional<access::NetworkInterfaceInfo> match =
            access::IPAddressUtilities::FindMatchingInterface(interfaces, boost::asio::ip::address(deviceIp));
        if (match)
        {
            if (match->IPv4Address.is_v4())
                localIp = match->IPv4Address.to_v4();
            if (match->SubnetMask.is_v4() && !match->SubnetMask.is_unspecified())
                subnetMask = match->SubnetMask.to_v4();
        }
    }
    // Expiry ends the window for good: the monitor stops and the client hears of it. Held
    // weakly in the state's own callback would not do: the state holds the callback.
    services.Recovery->SetOnIdleExpired(
        [gate = services.Gate, monitor = std::weak_ptr<StuckDeviceMonitor>(services.Monitor),
         executor = services.Executor](const std::string& expiredMac) {
            gate->Push([&](bridge::StreamingBridge& bridge) { bridge.BroadcastRecoveryDisarmed(expiredMac, "expired"); });
            if (const std::shared_ptr<StuckDeviceMonitor> held = monitor.lock())
            {
                boost::asio::co_spawn(
                    executor, [held]() -> boost::asio::awaitable<void> { co_await held->StopAsync(); },
                    boost::asio::detached);
            }
        });
    const std::int64_t expiresAtMs = services.Recovery->ArmAfterFailure(mac, firmwarePath, deviceIp, localIp, subnetMask);
    StartMonitor(services);
    queue.Post([gate = services.Gate, mac, firmwarePath, expiresAtMs] {
        gate->Push([&](bridge::StreamingBridge& bridge) { bridge.BroadcastRecoveryArmed(mac, firmwarePath, expiresAtMs); });
    });
}

boost::asio::awaitable<void> RunUpgradeAsync(std::shared_ptr<discovery::DeviceManager> devices,
                                             std::shared_ptr<records::QuorvexDevice> device, std::string firmwarePath,
                                             std::string mac, address_v4 address, BackgroundServices services,
                                             std::shared_ptr<OperationPushQueue> queue, runtime::CancellationToken exit)
{
    QueuedProgress progress(queue, services.Gate, mac, QueuedProgress::Kind::Upgrade);
    std::exception_ptr failure;
    try
    {
        // Neither the request nor "system.shutdown" stops an upgrade half-way; only the process
        // leaving does.
        co_await devices->UpgradeFirmwareAsync(std::move(device), firmwarePath, progress, exit);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    if (!failure || exit.IsCancellationRequested())
        co_return;
    services.Logger.Log(LogUpgradeFailed, logging::LogException(failure), mac, AddressText(address));
    queue->Post([gate = services.Gate, report = FailureProgress(FailureMessage(failure)), mac] {
        gate->Push([&](bridge::StreamingBridge& bridge) { bridge.ReportUpgradeProgress(report, mac); });
    });
    ArmRecoveryAfterFailure(services, *queue, mac, firmwarePath, address);
}

boost::asio::awaitable<void> RunDryRunUpgradeAsync(std::string mac, std::shared_ptr<UpgradePushGate> gate,
                                                   std::shared_ptr<OperationPushQueue> queue,
                                                   std::shared_ptr<const IUpgradeClock> clock,
                                                   runtime::CancellationToken exit)
{
    QueuedProgress progress(queue, gate, mac, QueuedProgress::Kind::Upgrade);
    std::exception_ptr failure;
    try
    {
        co_await DryRunUpgradeSimulator::SimulateUpgradeAsync(progress, exit, std::move(clock));
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    queue->Post([gate, report = FailureProgress(FailureMessage(failure)), mac] {
        gate->Push([&](bridge::StreamingBridge& bridge) { bridge.ReportUpgradeProgress(report, mac); });
    });
}

boost::asio::awaitable<void> RunRecoveryTransferAsync(std::shared_ptr<ManualUpgradeService> manual,
                                                      RecoverTransferValues values, BackgroundServices services,
                                                      std::shared_ptr<OperationPushQueue> queue,
                                                      std::shared_ptr<runtime::CancellationSource> linked)
{
    const runtime::CancellationToken token = linked->Token();
    QueuedProgress progress(queue, services.Gate, values.Mac, QueuedProgress::Kind::Upgrade);
    std::exception_ptr failure;
    try
    {
        co_await manual->UpgradeAsync(values.DeviceIp, values.Mac, values.SubnetMask, values.FirmwarePath, progress,
                                      token, values.LocalIp);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    if (!failure)
    {
        services.Recovery->Disarm();
        queue->Post([gate = services.Gate, mac = values.Mac] {
            gate->Push([&](bridge::StreamingBridge& bridge) { bridge.BroadcastRecoveryDisarmed(mac, "completed"); });
        });
        co_return;
    }
    services.Logger.Log(LogRecoveryTransferFailed, logging::LogException(failure), values.Mac,
                        AddressText(values.DeviceIp));
    // The service is stopping: re-arming would start the monitor and push to clients that are
    // being sent away.
    if (token.IsCancellationRequested())
        co_return;
    queue->Post([gate = services.Gate, report = FailureProgress(FailureMessage(failure)), mac = values.Mac] {
        gate->Push([&](bridge::StreamingBridge& bridge) { bridge.ReportUpgradeProgress(report, mac); });
    });
    const std::int64_t expiresAtMs = services.Recovery->ArmAfterFailure(values.Mac, values.FirmwarePath,
                                                                        values.DeviceIp, values.LocalIp, values.SubnetMask);
    StartMonitor(services);
    queue->Post([gate = services.Gate, mac = values.Mac, path = values.FirmwarePath, expiresAtMs] {
        gate->Push([&](bridge::StreamingBridge& bridge) { bridge.BroadcastRecoveryArmed(mac, path, expiresAtMs); });
    });
}

// Starts background work that the group counts until it has ended.
void SpawnCounted(const boost::asio::any_io_executor& executor, const std::shared_ptr<UpgradeBackgroundWork>& work,
                  boost::asio::awaitable<void> operation)
{
    ++work->Running;
    boost::asio::co_spawn(executor, std::move(operation), [work](std::exception_ptr) { --work->Running; });
}

// Reads "ip", then "firmwarePath", then parses "ip": a missing path is named even beside a bad ip.
struct CommonParams
{
    std::string Ip;
    std::string FirmwarePath;
    address_v4 Address;
};

CommonParams ReadCommonParams(const service::RpcParams& params)
{
    CommonParams common;
    common.Ip = params.RequiredString("ip");
    common.FirmwarePath = params.RequiredString("firmwarePath");
    common.Address = UpgradeHandler::ParseIPv4Address(common.Ip);
    return common;
}

} // namespace

address_v4 UpgradeHandler::ParseIPv4Address(const std::string& text)
{
    if (text.find('\0') == std::string::npos)
    {
        boost::system::error_code error;
        // inet_pton's form: four decimal parts, nothing else.
        const address_v4 address = boost::asio::ip::make_address_v4(text, error);
        if (!error)
            return address;
    }
    throw runtime::ArgumentError(std::string(InvalidAddressText));
}

const UpgradeOperationServices& UpgradeHandler::Operations() const
{
    if (!operations_.Bridge)
        throw runtime::InvalidOperationError("The upgrade methods have no event bridge");
    return operations_;
}

void UpgradeHandler::Close()
{
    pushes_->Close();
}

boost::asio::awaitable<bool> UpgradeHandler::CloseAsync(std::chrono::steady_clock::duration bound)
{
    Close();
    background_->Exit.Cancel();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Cancelled work ends within a step of its own; a short poll avoids a signal per task.
    while (background_->Running.load() > 0)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>>
UpgradeHandler::ReadDeviceAsync(const boost::asio::ip::address& address, runtime::CancellationToken token)
{
    std::shared_ptr<records::QuorvexDevice> device = co_await devices_->GetDeviceInfoAsync(address, std::move(token));
    if (!device)
        throw runtime::InvalidOperationError("Device not found at " + json::IpAddressText(address));
    co_return device;
}

std::shared_ptr<records::QuorvexDevice> UpgradeHandler::DeviceFromParams(const service::RpcParams& params,
                                                                         address_v4 address)
{
    std::optional<std::string> mac = params.OptionalString("mac");
    const std::optional<std::int32_t> webPort = params.OptionalInt("webPort");
    if (!mac || !webPort)
        return nullptr;
    records::QuorvexDeviceSnapshot values;
    values.IPAddress = boost::asio::ip::address(address);
    values.MacAddress = std::move(mac);
    values.WebPort = *webPort;
    values.ConfigPort = params.OptionalInt("configPort").value_or(ParamDeviceConfigPort);
    values.ModelNumber = params.OptionalString("modelNumber");
    values.Family = ParamFamily(params.OptionalString("family"));
    values.Capabilities = records::DeviceCapabilities{};
    return std::make_shared<records::QuorvexDevice>(std::move(values));
}

boost::asio::awaitable<UpgradeHandler::DeviceAndMac>
UpgradeHandler::ResolveDeviceFromParams(const service::RpcParams& params, address_v4 address,
                                        runtime::CancellationToken token)
{
    if (std::shared_ptr<records::QuorvexDevice> described = DeviceFromParams(params, address))
    {
        std::string mac = described->MacAddress().value_or(std::string());
        co_return DeviceAndMac{std::move(described), std::move(mac)};
    }
    std::shared_ptr<records::QuorvexDevice> device =
        co_await ReadDeviceAsync(boost::asio::ip::address(address), std::move(token));
    std::string mac = device->MacAddress().value_or(AddressText(address));
    co_return DeviceAndMac{std::move(device), std::move(mac)};
}

// ---- "upgrade.validate" ---------------------------------------------------------------------------

boost::asio::awaitable<boost::json::value> UpgradeHandler::HandleValidate(const service::RpcParams& params,
                                                                          runtime::CancellationToken token)
{
    const UpgradeOperationServices& operations = Operations();
    const CommonParams common = ReadCommonParams(params);
    const std::shared_ptr<records::QuorvexDevice> device =
        co_await ReadDeviceAsync(boost::asio::ip::address(common.Address), token);
    const records::QuorvexDeviceSnapshot values = device->Snapshot();
    // Refused before the image is opened, so a missing image is not what the user is told.
    if (!values.Capabilities.FirmwareUpgrade)
        throw runtime::InvalidOperationError(values.ModelNumber.value_or(std::string()) + std::string(NoCapabilitySuffix));
    const std::string mac = values.MacAddress.value_or(AddressText(common.Address));

    QueuedProgress progress(std::make_shared<OperationPushQueue>(operations.Executor), pushes_, mac,
                            QueuedProgress::Kind::Validation);
    const PreFlightResult result = co_await devices_->ValidateUpgradeAsync(device, common.FirmwarePath, progress, token);

    boost::json::object firmware;
    firmware.emplace("family", OptionalText(result.Firmware->Family));
    firmware.emplace("model", OptionalText(result.Firmware->Model));
    firmware.emplace("version", OptionalText(result.Firmware->Version));
    firmware.emplace("variant", OptionalText(result.Firmware->Variant));
    boost::json::array warnings;
    for (const std::string& warning : *result.Warnings)
        warnings.emplace_back(warning);
    const bool elevated = operations.IsElevated ? operations.IsElevated() : ::geteuid() == 0;

    boost::json::object answer;
    answer.emplace("ok", true);
    answer.emplace("mac", mac);
    answer.emplace("firmware", std::move(firmware));
    answer.emplace("compatibility", json::EnumName(result.Compatibility));
    answer.emplace("warnings", std::move(warnings));
    answer.emplace("isElevated", elevated);
    answer.emplace("configPort", values.ConfigPort);
    answer.emplace("webPort", values.WebPort);
    answer.emplace("modelNumber", OptionalText(values.ModelNumber));
    answer.emplace("family", json::EnumName(values.Family));
    answer.emplace("upgradeMethod", OptionalText(values.Capabilities.FirmwareUpgrade->Method));
    co_return answer;
}

// ---- "upgrade.preflight" --------------------------------------------------------------------------

boost::asio::awaitable<boost::json::value> UpgradeHandler::HandlePreflight(const service::RpcParams& params,
                                                                           runtime::CancellationToken token)
{
    Operations();
    const CommonParams common = ReadCommonParams(params);
    std::exception_ptr failure;
    try
    {
        co_return co_await PreflightAsync(params, common.Address, token);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    logger_.Log(LogPreflightFailed, logging::LogException(failure), common.Ip);
    std::rethrow_exception(failure);
}

boost::asio::awaitable<boost::json::value> UpgradeHandler::PreflightAsync(const service::RpcParams& params,
                                                                          address_v4 address,
                                                                          runtime::CancellationToken token)
{
    if (operations_.DryRun)
        co_return co_await HandlePreflightDryRun(params, address, std::move(token));
    const DeviceAndMac resolved = co_await ResolveDeviceFromParams(params, address, token);
    const std::optional<std::string> method = params.OptionalString("upgradeMethod");
    if (!method || method->empty())
    {
        throw runtime::InvalidOperationError(resolved.Device->ModelNumber().value_or(std::string()) +
                                             std::string(NoUpgradeMethodSuffix));
    }
    QueuedProgress progress(std::make_shared<OperationPushQueue>(operations_.Executor), pushes_, resolved.Mac,
                            QueuedProgress::Kind::Upgrade);
    const std::unique_ptr<UpgradeContext> context =
        co_await devices_->PreFlightUpgradeAsync(resolved.Device, params.RequiredString("firmwarePath"), progress, token);
    // The sockets are closed before the answer is written, whatever building it does.
    boost::json::object answer;
    try
    {
        answer = BuildPreflightResult(*context, resolved.Mac, params.RequiredString("ip"));
    }
    catch (...)
    {
        context->Dispose();
        throw;
    }
    context->Dispose();
    co_return answer;
}

boost::json::object UpgradeHandler::BuildPreflightResult(const UpgradeContext& context, const std::string& mac,
                                                         const std::string& ip) const
{
    const std::optional<UdpPreFlightResult>& udp = context.UdpResult();
    boost::json::array failedPaths;
    std::string failedNames;
    if (udp)
    {
        for (const UdpTestPathResult& path : udp->Paths)
        {
            if (!path.Supported || path.PacketsReceived)
                continue;
            failedPaths.emplace_back(path.Name);
            failedNames += (failedNames.empty() ? "" : ", ") + path.Name;
        }
        if (udp->EndpointSupported && !udp->AllPathsReceived())
            logger_.Log(LogPreflightUdpFailed, ip, failedNames);
    }
    boost::json::object answer;
    answer.emplace("ok", true);
    answer.emplace("mac", mac);
    answer.emplace("udpTestSupported", udp ? udp->EndpointSupported : false);
    answer.emplace("udpTestPassed", udp ? udp->AllPathsReceived() : true);
    answer.emplace("udpFailedPaths", std::move(failedPaths));
    return answer;
}

boost::asio::awaitable<boost::json::value> UpgradeHandler::HandlePreflightDryRun(const service::RpcParams& params,
                                                                                 address_v4 address,
                                                                                 runtime::CancellationToken token)
{
    const std::string mac = params.OptionalString("mac").value_or(AddressText(address));
    QueuedProgress progress(std::make_shared<OperationPushQueue>(operations_.Executor), pushes_, mac,
                            QueuedProgress::Kind::Upgrade);
    co_await DryRunUpgradeSimulator::SimulatePreFlightAsync(progress, std::move(token), operations_.DryRunClock);
    boost::json::object answer;
    answer.emplace("ok", true);
    answer.emplace("mac", mac);
    answer.emplace("udpTestSupported", false);
    answer.emplace("udpTestPassed", true);
    answer.emplace("udpFailedPaths", boost::json::array());
    co_return answer;
}

// ---- "upgrade.start" ------------------------------------------------------------------------------

boost::asio::awaitable<boost::json::value> UpgradeHandler::HandleStart(const service::RpcParams& params,
                                                                       runtime::CancellationToken token)
{
    Operations();
    const CommonParams common = ReadCommonParams(params);
    if (operations_.DryRun)
        co_return StartDryRunUpgrade(params, common.Address);
    DeviceAndMac resolved = co_await ResolveDeviceFromParams(params, common.Address, std::move(token));
    std::optional<std::string> method = params.OptionalString("upgradeMethod");
    if (!method)
    {
        const records::DeviceCapabilities capabilities = resolved.Device->Capabilities();
        if (capabilities.FirmwareUpgrade)
            method = capabilities.FirmwareUpgrade->Method;
    }
    if (!method || method->empty())
    {
        throw runtime::InvalidOperationError(resolved.Device->ModelNumber().value_or(std::string()) +
                                             std::string(NoUpgradeMethodSuffix));
    }
    StartUpgradeBackground(resolved.Device, common.FirmwarePath, resolved.Mac, common.Address);
    boost::json::object answer;
    answer.emplace("ok", true);
    answer.emplace("mac", resolved.Mac);
    co_return answer;
}

void UpgradeHandler::StartUpgradeBackground(std::shared_ptr<records::QuorvexDevice> device, std::string firmwarePath,
                                            std::string mac, address_v4 address)
{
    BackgroundServices services{pushes_,
                                operations_.Recovery,
                                operations_.Monitor,
                                operations_.Network,
                                logger_,
                                operations_.Executor};
    auto queue = std::make_shared<OperationPushQueue>(operations_.Executor);
    SpawnCounted(operations_.Executor, background_,
                 RunUpgradeAsync(devices_, std::move(device), std::move(firmwarePath), std::move(mac), address,
                                 std::move(services), std::move(queue), background_->Exit.Token()));
}

boost::json::value UpgradeHandler::StartDryRunUpgrade(const service::RpcParams& params, address_v4 address)
{
    std::string mac = params.OptionalString("mac").value_or(AddressText(address));
    SpawnCounted(operations_.Executor, background_,
                 RunDryRunUpgradeAsync(mac, pushes_, std::make_shared<OperationPushQueue>(operations_.Executor),
                                       operations_.DryRunClock, background_->Exit.Token()));
    boost::json::object answer;
    answer.emplace("ok", true);
    answer.emplace("mac", std::move(mac));
    return answer;
}

// ---- recovery -------------------------------------------------------------------------------------

boost::asio::awaitable<boost::json::value> UpgradeHandler::HandleRecoverStart()
{
    const UpgradeOperationServices& operations = Operations();
    if (!operations.Monitor)
        throw runtime::InvalidOperationError(std::string(MonitorMissingText));
    pushes_->Push([&](bridge::StreamingBridge& bridge) { bridge.StartStuckDeviceMonitor(*operations.Monitor); });
    boost::json::object answer;
    answer.emplace("ok", true);
    co_return answer;
}

boost::asio::awaitable<boost::json::value> UpgradeHandler::HandleRecoverStop()
{
    const UpgradeOperationServices& operations = Operations();
    if (!operations.Monitor)
        throw runtime::InvalidOperationError(std::string(MonitorMissingText));
    co_await operations.Monitor->StopAsync();
    if (operations.Recovery)
    {
        if (const std::optional<std::string> mac = operations.Recovery->Disarm())
            pushes_->Push([&](bridge::StreamingBridge& bridge) { bridge.BroadcastRecoveryDisarmed(*mac, "stopped"); });
    }
    boost::json::object answer;
    answer.emplace("ok", true);
    co_return answer;
}

RecoverTransferValues UpgradeHandler::ResolveRecoverTransferParams(const service::RpcParams& params,
                                                                   const RecoveryArmingState& recovery)
{
    const std::shared_ptr<const RecoveryContext> armed = recovery.Snapshot();
    const auto required = [&](std::string_view name, const std::string* fromContext) {
        if (std::optional<std::string> given = params.OptionalString(name))
            return std::move(*given);
        if (fromContext)
            return *fromContext;
        throw runtime::InvalidOperationError("upgrade.recover.transfer requires '" + std::string(name) +
                                             "' (or armed recovery context)");
    };
    RecoverTransferValues values;
    values.Mac = required("mac", armed ? &armed->Mac : nullptr);
    values.FirmwarePath = required("firmwarePath", armed ? &armed->FirmwarePath : nullptr);
    if (const std::optional<address_v4> given = OptionalAddress(params.OptionalString("deviceIp")))
        values.DeviceIp = *given;
    else if (armed)
        values.DeviceIp = armed->DeviceIp;
    else
        throw runtime::InvalidOperationError("upgrade.recover.transfer requires 'deviceIp' (or armed recovery context)");
    if (const std::optional<address_v4> given = OptionalAddress(params.OptionalString("localIp")))
        values.LocalIp = *given;
    else if (armed)
        values.LocalIp = armed->LocalIp;
    if (const std::optional<address_v4> given = OptionalAddress(params.OptionalString("subnetMask")))
        values.SubnetMask = *given;
    else
        values.SubnetMask = armed ? armed->SubnetMask : DefaultSubnetMask;
    return values;
}

boost::asio::awaitable<boost::json::value> UpgradeHandler::HandleRecoverTransfer(const service::RpcParams& params,
                                                                                 runtime::CancellationToken token)
{
    const UpgradeOperationServices& operations = Operations();
    if (!operations.Recovery)
        throw runtime::InvalidOperationError(std::string(NotElevatedText));
    if (!operations.Monitor)
        throw runtime::InvalidOperationError(std::string(MonitorMissingText));
    RecoverTransferValues values = ResolveRecoverTransferParams(params, *operations.Recovery);
    // The transfer's BOOTP server needs the port the monitor listens on.
    co_await operations.Monitor->StopAsync();
    std::shared_ptr<ManualUpgradeService> manual = operations.ManualUpgrades();
    std::string mac = values.Mac;
    BackgroundServices services{pushes_, operations.Recovery, operations.Monitor, operations.Network, logger_,
                                operations.Executor};
    // The service token, or the process leaving.
    auto linked = std::make_shared<runtime::CancellationSource>(
        runtime::CancellationSource::CreateLinked({token, background_->Exit.Token()}));
    SpawnCounted(operations.Executor, background_,
                 RunRecoveryTransferAsync(std::move(manual), std::move(values), std::move(services),
                                          std::make_shared<OperationPushQueue>(operations.Executor), std::move(linked)));
    boost::json::object answer;
    answer.emplace("ok", true);
    answer.emplace("mac", std::move(mac));
    co_return answer;
}

} // namespace orvik::upgrade

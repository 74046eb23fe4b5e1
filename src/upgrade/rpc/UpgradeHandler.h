#pragma once

#include "service/json/JsonForm.h"
#include "service/jsonrpc/RpcBinder.h"
#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"
#include "upgrade/FirmwareUpgradeProgress.h"
#include "upgrade/UpgradeTimings.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace orvik::access {
class INetworkProvider;
}

namespace orvik::bridge {
class StreamingBridge;
}

namespace orvik::discovery {
class DeviceManager;
}

namespace orvik::records {
class QuorvexDevice;
}

namespace orvik::upgrade {

class FirmwareRepository;
class FirmwareUpdateChecker;
class ManualUpgradeService;
class OperationPushQueue;
class RecoveryArmingState;
class StuckDeviceMonitor;
class UpgradeContext;
class UpgradePushGate;
struct UpgradeBackgroundWork;

// What the methods that act on a device's bootloader need beyond the firmware queries. The
// recovery window and the stuck-device monitor exist only in the elevated instance; the recovery
// methods refuse without them and a failed upgrade then arms nothing.
struct UpgradeOperationServices
{
    // Every push of the group; it must stay usable until the group is closed.
    bridge::StreamingBridge* Bridge = nullptr;
    std::shared_ptr<logging::LoggerFactory> Loggers;
    std::shared_ptr<access::INetworkProvider> Network;
    std::shared_ptr<RecoveryArmingState> Recovery;
    std::shared_ptr<StuckDeviceMonitor> Monitor;
    // A new transfer-only upgrade service for each recovery transfer.
    std::function<std::shared_ptr<ManualUpgradeService>()> ManualUpgrades;
    // The pool that background upgrades, transfers and pushes run on.
    boost::asio::any_io_executor Executor;
    // "--dry-run": pre-flight and start are simulated, nothing touches a device.
    bool DryRun = false;
    // The simulation's waits.
    std::shared_ptr<const IUpgradeClock> DryRunClock = SteadyUpgradeClock();
    // Whether the process runs with root rights (the answer of "upgrade.validate").
    std::function<bool()> IsElevated;
};

// The five values a recovery transfer runs with.
struct RecoverTransferValues
{
    std::string Mac;
    std::string FirmwarePath;
    boost::asio::ip::address_v4 DeviceIp;
    std::optional<boost::asio::ip::address_v4> LocalIp;
    boost::asio::ip::address_v4 SubnetMask;
};

// "ip" where the methods take it without needing it: a value that is not a string counts as absent.
struct UpgradeOptionalAddressParams
{
    std::optional<std::string> Ip;
};

// "ip" where the methods need it: absent, null or not a string is "Missing required param: ip".
struct UpgradeAddressParams
{
    std::string Ip;
};

// The "upgrade." methods that answer questions about firmware inside their request and touch no
// bootloader: whether newer firmware is offered, fetching images into the firmware cache, the
// manifest, what the cache holds and which cached image fits a device. A device is always read
// afresh from its own pages, never taken from the registry, and nothing is changed on it.
class UpgradeHandler
{
public:
    // The checker is the group's own (the device manager has another). Background upgrades and
    // transfers hold the device manager, so it may go before them.
    UpgradeHandler(std::shared_ptr<discovery::DeviceManager> devices, std::shared_ptr<FirmwareUpdateChecker> checker,
                   std::shared_ptr<FirmwareRepository> repository, UpgradeOperationServices operations = {});
    // Closes the group.
    ~UpgradeHandler();
    UpgradeHandler(const UpgradeHandler&) = delete;
    UpgradeHandler& operator=(const UpgradeHandler&) = delete;

    // "upgrade.check", "upgrade.download", "upgrade.manifest", "upgrade.cacheStatus",
    // "upgrade.resolveCachedFirmware", "upgrade.validate", "upgrade.preflight", "upgrade.start",
    // "upgrade.recover.start", "upgrade.recover.stop", "upgrade.recover.transfer", in that order.
    void Register(service::RpcBinder& binder);

    // From now on no push of a background upgrade or transfer reaches the bridge; waits for a push
    // in progress.
    void Close();
    // For the shutdown, before the bridge goes: closes the group, then ends the background
    // upgrades and transfers still running (the process is leaving; nothing else stops them) and
    // waits up to `bound` for them, so that none is left suspended. False when one outlasted it.
    boost::asio::awaitable<bool> CloseAsync(std::chrono::steady_clock::duration bound);

    // {"ok", "mac", "firmware", "compatibility", "warnings", "isElevated", "configPort", "webPort",
    // "modelNumber", "family", "upgradeMethod"}, validated for real even in a dry run.
    boost::asio::awaitable<boost::json::value> HandleValidate(const service::RpcParams& params,
                                                              runtime::CancellationToken token);
    // Validation, sockets bound and released, the UDP paths tested: {"ok", "mac",
    // "udpTestSupported", "udpTestPassed", "udpFailedPaths"}.
    boost::asio::awaitable<boost::json::value> HandlePreflight(const service::RpcParams& params,
                                                               runtime::CancellationToken token);
    // Resolves the device, answers {"ok", "mac"} at once and upgrades in the background.
    boost::asio::awaitable<boost::json::value> HandleStart(const service::RpcParams& params,
                                                           runtime::CancellationToken token);
    boost::asio::awaitable<boost::json::value> HandleRecoverStart();
    boost::asio::awaitable<boost::json::value> HandleRecoverStop();
    // Stops the monitor, answers {"ok", "mac"} and transfers in the background.
    boost::asio::awaitable<boost::json::value> HandleRecoverTransfer(const service::RpcParams& params,
                                                                     runtime::CancellationToken token);

    // Each member present wins over the armed context (one snapshot); the first required one
    // neither gives is the failure.
    static RecoverTransferValues ResolveRecoverTransferParams(const service::RpcParams& params,
                                                              const RecoveryArmingState& recovery);
    // The record described by "mac" and "webPort" with "configPort", "modelNumber" and "family",
    // made without any traffic. None unless both "mac" and "webPort" are there.
    static std::shared_ptr<records::QuorvexDevice> DeviceFromParams(const service::RpcParams& params,
                                                                    boost::asio::ip::address_v4 address);
    // A dotted-quad IPv4 address; "An invalid IP address was specified." otherwise. BOOTP can
    // hand a device nothing else.
    static boost::asio::ip::address_v4 ParseIPv4Address(const std::string& text);

    // With "ip": the device's update or null. Without: every registered device's update, one
    // device after the other against one manifest, or null when none has one (never []).
    boost::asio::awaitable<boost::json::value> HandleCheck(const UpgradeOptionalAddressParams& params,
                                                           runtime::CancellationToken token);
    // With "ip": {"ok", "path", "model", "version"}, or {"ok", "message"} when the device is up to
    // date. Without: every image of the server's manifest, {"ok", "downloaded", "total"}.
    boost::asio::awaitable<boost::json::value> HandleDownload(const UpgradeOptionalAddressParams& params,
                                                              runtime::CancellationToken token);
    // The server's manifest within 2 s, else the cached one, else null.
    boost::asio::awaitable<boost::json::value> HandleManifest(runtime::CancellationToken token);
    // {"kr": {"cached", "total"}, "tl": {"cached", "total"}} over the manifest's keys.
    boost::asio::awaitable<boost::json::value> HandleCacheStatus(runtime::CancellationToken token);
    // {"ok": true, "path", "manifestKey", "latestVersion", "currentVersion", "modelNumber", "mac"}
    // or {"ok": false, "reason"}.
    boost::asio::awaitable<boost::json::value> HandleResolveCachedFirmware(const UpgradeAddressParams& params,
                                                                           runtime::CancellationToken token);

    // Any standard text form, IPv4 or IPv6; "An invalid IP address was specified." otherwise.
    static boost::asio::ip::address ParseDeviceAddress(const std::string& text);
    // "no cached firmware for <model> (mcu=<class>, type=<type or (none)>)".
    static std::string NoCachedFirmwareReason(const records::QuorvexDevice& device);
    // The family a manifest key counts for in the cache status: "kr", "tl" or none.
    static std::optional<std::string> CacheStatusFamily(std::string_view key);

private:
    struct DeviceAndMac
    {
        std::shared_ptr<records::QuorvexDevice> Device;
        std::string Mac;
    };

    // The device's record read from its pages; "Device not found at <address>" when none answers.
    boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>> ReadDeviceAsync(const std::string& ip,
                                                                                   runtime::CancellationToken token);
    boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>>
    ReadDeviceAsync(const boost::asio::ip::address& address, runtime::CancellationToken token);
    boost::asio::awaitable<DeviceAndMac> ResolveDeviceFromParams(const service::RpcParams& params,
                                                                 boost::asio::ip::address_v4 address,
                                                                 runtime::CancellationToken token);
    boost::asio::awaitable<boost::json::value> PreflightAsync(const service::RpcParams& params,
                                                              boost::asio::ip::address_v4 address,
                                                              runtime::CancellationToken token);
    boost::asio::awaitable<boost::json::value> HandlePreflightDryRun(const service::RpcParams& params,
                                                                     boost::asio::ip::address_v4 address,
                                                                     runtime::CancellationToken token);
    boost::json::object BuildPreflightResult(const UpgradeContext& context, const std::string& mac,
                                             const std::string& ip) const;
    boost::json::value StartDryRunUpgrade(const service::RpcParams& params, boost::asio::ip::address_v4 address);
    void StartUpgradeBackground(std::shared_ptr<records::QuorvexDevice> device, std::string firmwarePath,
                                std::string mac, boost::asio::ip::address_v4 address);
    const UpgradeOperationServices& Operations() const;

    std::shared_ptr<discovery::DeviceManager> devices_;
    std::shared_ptr<FirmwareUpdateChecker> checker_;
    std::shared_ptr<FirmwareRepository> repository_;
    UpgradeOperationServices operations_;
    logging::Logger logger_;
    std::shared_ptr<UpgradePushGate> pushes_;
    std::shared_ptr<UpgradeBackgroundWork> background_;
};

} // namespace orvik::upgrade

template <> struct orvik::json::JsonForm<orvik::upgrade::UpgradeOptionalAddressParams>
{
    static constexpr auto Members =
        std::make_tuple(Member("Ip", &orvik::upgrade::UpgradeOptionalAddressParams::Ip));
};

template <> struct orvik::json::JsonForm<orvik::upgrade::UpgradeAddressParams>
{
    static constexpr auto Members =
        std::make_tuple(Member("Ip", &orvik::upgrade::UpgradeAddressParams::Ip, Required));
};

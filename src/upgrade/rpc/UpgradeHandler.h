#pragma once

#include "service/json/JsonForm.h"
#include "service/jsonrpc/RpcBinder.h"
#include "service/runtime/Cancellation.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/value.hpp>

namespace orvik::discovery {
class DeviceManager;
}

namespace orvik::records {
class QuorvexDevice;
}

namespace orvik::upgrade {

class FirmwareRepository;
class FirmwareUpdateChecker;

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
    // The checker is the group's own (the device manager has another); all three outlive the group.
    UpgradeHandler(discovery::DeviceManager& devices, std::shared_ptr<FirmwareUpdateChecker> checker,
                   std::shared_ptr<FirmwareRepository> repository);

    // "upgrade.check", "upgrade.download", "upgrade.manifest", "upgrade.cacheStatus",
    // "upgrade.resolveCachedFirmware", in that order.
    void Register(service::RpcBinder& binder);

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
    // The device's record read from its pages; "Device not found at <address>" when none answers.
    boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>> ReadDeviceAsync(const std::string& ip,
                                                                                   runtime::CancellationToken token);

    discovery::DeviceManager& devices_;
    std::shared_ptr<FirmwareUpdateChecker> checker_;
    std::shared_ptr<FirmwareRepository> repository_;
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

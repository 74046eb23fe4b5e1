#pragma once

#include "service/json/JsonForm.h"
#include "service/jsonrpc/OkResult.h"
#include "service/jsonrpc/RpcBinder.h"
#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace orvik::records
{
class NeighborDevice;
class QuorvexDevice;
} // namespace orvik::records

namespace orvik::discovery
{

class DeviceManager;

// "discover.add": the address as text, IPv4 or IPv6.
struct DiscoverAddParams
{
    std::string Ip;
};

// The "discover." methods and "neighborhood.devices": they read params, call DeviceManager or
// read the registries, and build the answer; discovery's state belongs to DeviceManager.
class DiscoveryHandler
{
public:
    // The text every group answers for an address parameter that is no address.
    static constexpr std::string_view InvalidAddressText = "An invalid IP address was specified.";

    static const logging::LogEvent<std::string> LogAddingDevice;
    static const logging::LogEvent<std::string> LogAddFailed;
    static const logging::LogEvent<std::optional<std::string>, std::string, std::int32_t> LogAddSuccess;

    // With the no-discovery flag, "discover.start" and "discover.restart" start nothing. The
    // manager must outlive the method table.
    DiscoveryHandler(DeviceManager& devices, const logging::LoggerFactory& loggers, bool noDiscovery);

    // Sets "discover.start", "discover.stop", "discover.restart", "discover.promoteGhosts",
    // "discover.devices", "neighborhood.devices" and "discover.add", in this order.
    void Register(service::RpcBinder& binder);

    // {"ok":true} once discovery runs; {"ok":true,"skipped":true} with the no-discovery flag.
    boost::asio::awaitable<boost::json::object> Start(runtime::CancellationToken token);
    boost::asio::awaitable<service::OkResult> Stop();
    boost::asio::awaitable<boost::json::object> Restart(runtime::CancellationToken token);
    boost::asio::awaitable<service::OkResult> PromoteGhosts(runtime::CancellationToken token);
    // The registered devices, in registration order.
    std::vector<std::shared_ptr<records::QuorvexDevice>> Devices() const;
    std::vector<std::shared_ptr<records::NeighborDevice>> Neighbors() const;
    // The device the address answered for, as probed now (also when its MAC was registered
    // before). Fails with InvalidAddressText for text that is no address and with "Failed to
    // add device at <ip as sent>" when nothing answered.
    boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>> Add(const DiscoverAddParams& params,
                                                                       runtime::CancellationToken token);

private:
    DeviceManager& devices_;
    logging::Logger logger_;
    bool noDiscovery_;
};

// The diagnostic snapshot's "discoveredDevices": one object per registered device, in
// registration order: {"model","ip","mac","firmware","family","interface","interfaceType"}.
boost::json::array BuildDeviceList(const DeviceManager& devices);

} // namespace orvik::discovery

template <> struct orvik::json::JsonForm<orvik::discovery::DiscoverAddParams>
{
    static constexpr auto Members = std::make_tuple(Member("Ip", &orvik::discovery::DiscoverAddParams::Ip, Required));
};

#include "discovery/rpc/DiscoveryHandler.h"

#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "discovery/GhostPromoter.h"
#include "records/models/NeighborDeviceJson.h"
#include "records/models/QuorvexDeviceJson.h"
#include "service/json/IpAddressJson.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Errors.h"

#include <utility>

#include <boost/json/string.hpp>

namespace orvik::discovery
{

using logging::LogEvent;
using logging::LogLevel;

const LogEvent<std::string> DiscoveryHandler::LogAddingDevice{LogLevel::Debug, "LogAddingDevice",
                                                              "[discover.add] Adding device at {Ip}"};
const LogEvent<std::string> DiscoveryHandler::LogAddFailed{LogLevel::Debug, "LogAddFailed",
                                                           "[discover.add] Failed \u2014 no port responded for {Ip}"};
const LogEvent<std::optional<std::string>, std::string, std::int32_t> DiscoveryHandler::LogAddSuccess{
    LogLevel::Debug, "LogAddSuccess", "[discover.add] Success: {Model} at {Ip}:{Port}"};

namespace
{

boost::json::object Ok(bool skipped)
{
    boost::json::object result;
    result.emplace("ok", true);
    if (skipped)
        result.emplace("skipped", true);
    return result;
}

// IPv4 dotted decimal or IPv6; the legacy IPv4 forms ("10.1", "0x0a.0.0.1"), blanks and text
// after an embedded NUL (which the system's parser would never see) are not addresses.
std::optional<boost::asio::ip::address> ParseRequestAddress(const std::string& text)
{
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(text, error);
    if (error)
        return std::nullopt;
    return address;
}

boost::json::value TextOrNull(const std::optional<std::string>& text)
{
    if (!text)
        return nullptr;
    return boost::json::string(*text);
}

} // namespace

DiscoveryHandler::DiscoveryHandler(DeviceManager& devices, const logging::LoggerFactory& loggers, bool noDiscovery)
    : devices_(devices), logger_(loggers.CreateLogger(std::string(logging::kRpcCategory))), noDiscovery_(noDiscovery)
{
}

void DiscoveryHandler::Register(service::RpcBinder& binder)
{
    binder.Method("discover.start", this, &DiscoveryHandler::Start);
    binder.Method("discover.stop", this, &DiscoveryHandler::Stop);
    binder.Method("discover.restart", this, &DiscoveryHandler::Restart);
    binder.Method("discover.promoteGhosts", this, &DiscoveryHandler::PromoteGhosts);
    binder.Method("discover.devices", this, &DiscoveryHandler::Devices);
    binder.Method("neighborhood.devices", this, &DiscoveryHandler::Neighbors);
    binder.Method("discover.add", this, &DiscoveryHandler::Add);
}

boost::asio::awaitable<boost::json::object> DiscoveryHandler::Start(runtime::CancellationToken token)
{
    if (noDiscovery_)
        co_return Ok(true);
    co_await devices_.StartDiscoveryAsync(std::move(token));
    co_return Ok(false);
}

boost::asio::awaitable<service::OkResult> DiscoveryHandler::Stop()
{
    co_await devices_.StopDiscoveryAsync();
    co_return service::OkResult{};
}

boost::asio::awaitable<boost::json::object> DiscoveryHandler::Restart(runtime::CancellationToken token)
{
    if (noDiscovery_)
        co_return Ok(true);
    co_await devices_.RestartDiscoveryAsync(std::move(token));
    co_return Ok(false);
}

boost::asio::awaitable<service::OkResult> DiscoveryHandler::PromoteGhosts(runtime::CancellationToken token)
{
    if (GhostPromoter* ghosts = devices_.Ghosts())
        co_await ghosts->RunOnceAsync(std::move(token));
    co_return service::OkResult{};
}

std::vector<std::shared_ptr<records::QuorvexDevice>> DiscoveryHandler::Devices() const
{
    return devices_.Discovery().Devices().Values();
}

std::vector<std::shared_ptr<records::NeighborDevice>> DiscoveryHandler::Neighbors() const
{
    return devices_.Discovery().Neighbors().Values();
}

boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>>
DiscoveryHandler::Add(const DiscoverAddParams& params, runtime::CancellationToken token)
{
    LogAddingDevice(logger_, params.Ip);
    const std::optional<boost::asio::ip::address> address = ParseRequestAddress(params.Ip);
    if (!address)
        throw runtime::ArgumentError(std::string(InvalidAddressText));

    std::shared_ptr<records::QuorvexDevice> device = co_await devices_.AddDeviceAsync(*address, std::move(token));
    if (device == nullptr)
    {
        LogAddFailed(logger_, params.Ip);
        throw runtime::OrvikError("Failed to add device at " + params.Ip);
    }
    LogAddSuccess(logger_, device->ModelNumber(), params.Ip, device->ConfigPort());
    co_return device;
}

boost::json::array BuildDeviceList(const DeviceManager& devices)
{
    const std::vector<std::shared_ptr<records::QuorvexDevice>> registered = devices.Discovery().Devices().Values();
    boost::json::array list;
    list.reserve(registered.size());
    for (const auto& device : registered)
    {
        const records::QuorvexDeviceSnapshot values = device->Snapshot();
        boost::json::object node;
        node.reserve(7);
        node.emplace("model", TextOrNull(values.ModelNumber));
        node.emplace("ip", values.IPAddress ? boost::json::value(json::IpAddressText(*values.IPAddress))
                                            : boost::json::value(nullptr));
        node.emplace("mac", TextOrNull(values.MacAddress));
        node.emplace("firmware", TextOrNull(values.FirmwareVersion));
        node.emplace("family", records::ToText(values.Family));
        node.emplace("interface", TextOrNull(values.NetworkInterfaceName));
        node.emplace("interfaceType", TextOrNull(values.NetworkInterfaceType));
        list.emplace_back(std::move(node));
    }
    return list;
}

} // namespace orvik::discovery

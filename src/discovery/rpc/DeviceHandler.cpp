#include "discovery/rpc/DeviceHandler.h"

#include "access/comms/ConfigPortDetector.h"
#include "access/comms/XmlEndpointClient.h"
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "discovery/rpc/DiscoveryHandler.h"
#include "records/models/QuorvexDevice.h"
#include "records/models/QuorvexDeviceJson.h"
#include "records/xml/DeviceInfo.h"
#include "records/xml/DeviceInfoJson.h"
#include "service/json/IpAddressJson.h"
#include "service/runtime/Errors.h"

#include <optional>
#include <utility>

namespace orvik::discovery
{

namespace
{

// The CGI key of the locate command and its two values.
constexpr std::string_view BuzzKey = "buzz";
constexpr std::string_view BuzzOn = "1";
constexpr std::string_view BuzzOff = "0";

// "ip" as a required string, parsed as an IPv4 or IPv6 address (nothing after an embedded NUL
// is ever looked at).
boost::asio::ip::address ReadAddress(const service::RpcParams& params)
{
    const std::string text = params.RequiredString("ip");
    if (text.find('\0') == std::string::npos)
    {
        boost::system::error_code error;
        const boost::asio::ip::address address = boost::asio::ip::make_address(text, error);
        if (!error)
            return address;
    }
    throw runtime::ArgumentError(std::string(DiscoveryHandler::InvalidAddressText));
}

// The model number of a registered device when it has one, else the address.
std::string NameOf(const std::shared_ptr<records::QuorvexDevice>& device, const boost::asio::ip::address& address)
{
    if (device)
    {
        std::optional<std::string> model = device->ModelNumber();
        if (model && !model->empty())
            return std::move(*model);
    }
    return json::IpAddressText(address);
}

boost::json::object Answer(records::CgiReturnCode code)
{
    boost::json::object answer;
    answer.emplace("returnCode", records::ToText(code));
    return answer;
}

} // namespace

DeviceHandler::DeviceHandler(DeviceManager& devices, std::shared_ptr<const access::ConfigPortDetector> portDetector,
                             std::shared_ptr<const access::XmlEndpointClient> xmlClient)
    : devices_(devices), portDetector_(std::move(portDetector)), xmlClient_(std::move(xmlClient))
{
}

void DeviceHandler::Register(service::RpcBinder& binder)
{
    binder.Method("device.info", this, &DeviceHandler::Info);
    binder.Method("device.config.read", this, &DeviceHandler::ReadConfig);
    binder.Method("device.config.write", this, &DeviceHandler::WriteConfig);
    binder.Method("device.reboot", this, &DeviceHandler::Reboot);
    binder.Method("device.locate", this, &DeviceHandler::Locate);
}

boost::asio::awaitable<std::int32_t> DeviceHandler::ResolvePort(const boost::asio::ip::address& address,
                                                                runtime::CancellationToken token) const
{
    // Detected afresh every time: the registry's port may be stale, and 9000 is never tried.
    const std::optional<std::int32_t> port =
        co_await portDetector_->DetectConfigPortAsync(address, std::nullopt, std::move(token));
    if (!port)
        throw runtime::OrvikError("Could not detect config port for " + json::IpAddressText(address));
    co_return *port;
}


boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>> DeviceHandler::Info(const service::RpcParams& params,
                                                                                   runtime::CancellationToken token)
{
    const boost::asio::ip::address address = ReadAddress(params);
    std::shared_ptr<records::QuorvexDevice> device = co_await devices_.GetDeviceInfoAsync(address, std::move(token));
    if (!device)
        throw runtime::OrvikError("Could not get info for device at " + json::IpAddressText(address));
    co_return device;
}

boost::asio::awaitable<records::DeviceInfo> DeviceHandler::ReadConfig(const service::RpcParams& params,
                                                                      runtime::CancellationToken token)
{
    const boost::asio::ip::address address = ReadAddress(params);
    const std::int32_t port = co_await ResolvePort(address, token);
    std::optional<records::DeviceInfo> info = co_await xmlClient_->GetDeviceInfoAsync(address, port, token);
    if (!info)
        throw runtime::OrvikError("Could not read config for device at " + json::IpAddressText(address));
    if (info->Security)
    {
        info->Security->AdminPassword = records::SecretText{};
        info->Security->UserPassword = records::SecretText{};
    }
    co_return std::move(*info);
}

boost::asio::awaitable<boost::json::object> DeviceHandler::WriteConfig(const service::RpcParams& params,
                                                                       runtime::CancellationToken token)
{
    // In this order, so a bad address is reported before a missing key.
    const boost::asio::ip::address address = ReadAddress(params);
    std::string key = params.RequiredString("key");
    std::string value = params.RequiredString("value");
    const std::int32_t port = co_await ResolvePort(address, token);
    co_return Answer(
        co_await devices_.ConfigureDeviceAsync(address, port, std::move(key), std::move(value), std::move(token)));
}

boost::asio::awaitable<boost::json::object> DeviceHandler::Reboot(const service::RpcParams& params,
                                                                  runtime::CancellationToken token)
{
    const boost::asio::ip::address address = ReadAddress(params);
    const std::shared_ptr<records::QuorvexDevice> device = devices_.FindRegistered(address);
    if (!device || !device->Capabilities().Reboot)
        throw runtime::OrvikError(NameOf(device, address) + " does not support reboot via Orvik");
    const std::int32_t port = co_await ResolvePort(address, token);
    co_return Answer(co_await devices_.RebootDeviceAsync(address, port, std::move(token)));
}

boost::asio::awaitable<boost::json::object> DeviceHandler::Locate(const service::RpcParams& params,
                                                                  runtime::CancellationToken token)
{
    const boost::asio::ip::address address = ReadAddress(params);
    const std::shared_ptr<records::QuorvexDevice> device = devices_.FindRegistered(address);
    if (!device || !device->Capabilities().Locate)
        throw runtime::OrvikError(NameOf(device, address) + " does not support locate");
    const std::optional<std::string> state = params.OptionalString("state");
    const std::string_view buzz = state.value_or("on") == "on" ? BuzzOn : BuzzOff;
    const std::int32_t port = co_await ResolvePort(address, token);
    co_return Answer(co_await devices_.ConfigureDeviceAsync(
        address, port, std::string(BuzzKey), std::string(buzz), std::move(token)));
}

} // namespace orvik::discovery

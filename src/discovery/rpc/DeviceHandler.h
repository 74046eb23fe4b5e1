#pragma once

#include "records/models/DeviceEnums.h"
#include "service/jsonrpc/RpcBinder.h"
#include "service/jsonrpc/RpcParams.h"
#include "service/runtime/Cancellation.h"

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>

namespace orvik::records
{
class QuorvexDevice;
struct DeviceInfo;
} // namespace orvik::records

namespace orvik::access
{
class ConfigPortDetector;
class XmlEndpointClient;
} // namespace orvik::access

namespace orvik::discovery
{

class DeviceManager;

// The "device." methods: read, configure, reboot and locate one maker device given by its
// address. Each request detects the configuration port afresh (80, then 5001); reboot and locate
// are allowed only for a registered device with the matching capability. Keeps no state.
class DeviceHandler
{
public:
    // The manager, detector and client must outlive the method table.
    DeviceHandler(DeviceManager& devices, std::shared_ptr<const access::ConfigPortDetector> portDetector,
                  std::shared_ptr<const access::XmlEndpointClient> xmlClient);

    // Sets "device.info", "device.config.read", "device.config.write", "device.reboot" and
    // "device.locate", in this order.
    void Register(service::RpcBinder& binder);

    boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>> Info(const service::RpcParams& params,
                                                                        runtime::CancellationToken token);
    // Both passwords are sent as null, whatever the device holds.
    boost::asio::awaitable<records::DeviceInfo> ReadConfig(const service::RpcParams& params,
                                                           runtime::CancellationToken token);
    // The CGI commands answer {"returnCode": the code's member name}: a code other than Success
    // is an answer, not an error.
    boost::asio::awaitable<boost::json::object> WriteConfig(const service::RpcParams& params,
                                                            runtime::CancellationToken token);
    boost::asio::awaitable<boost::json::object> Reboot(const service::RpcParams& params,
                                                       runtime::CancellationToken token);
    // "state" exactly "on" (the default, also for anything that is no string) turns the buzzer
    // on; every other text turns it off.
    boost::asio::awaitable<boost::json::object> Locate(const service::RpcParams& params,
                                                       runtime::CancellationToken token);

private:
    boost::asio::awaitable<std::int32_t> ResolvePort(const boost::asio::ip::address& address,
                                                     runtime::CancellationToken token) const;

    DeviceManager& devices_;
    std::shared_ptr<const access::ConfigPortDetector> portDetector_;
    std::shared_ptr<const access::XmlEndpointClient> xmlClient_;
};

} // namespace orvik::discovery


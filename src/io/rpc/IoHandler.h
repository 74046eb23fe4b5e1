// The "io." methods: start and stop the monitoring of a KR I/O module by its address, and write
// its outputs through the device object of its active monitor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "io/iolib/KRDevice.h"
#include "records/xml/LineInfo.h"
#include "service/json/JsonForm.h"
#include "service/jsonrpc/OkResult.h"
#include "service/jsonrpc/RpcBinder.h"
#include "service/runtime/Cancellation.h"

namespace orvik::discovery
{
class DeviceManager;
}

namespace orvik::records
{
class QuorvexDevice;
}

namespace orvik::bridge
{
class StreamingBridge;
}

namespace orvik::io
{

struct IoAddressParams
{
    std::string Ip;
};

struct IoWriteParams
{
    std::string Ip;
    std::int32_t LineIndex = 0;
    std::int32_t Value = 0;
};

struct IoAnalogWriteParams
{
    std::string Ip;
    std::int32_t LineIndex = 0;
    double Value = 0;
};

class IoHandler
{
public:
    // Both outlive the handler.
    IoHandler(discovery::DeviceManager& devices, bridge::StreamingBridge& bridge);

    // "io.monitor.start", "io.monitor.stop", "io.write", "io.analog.write", in that order.
    void Register(service::RpcBinder& binder);

    // {"ok", "ip", "mac", "lines"}. The token bounds the device's description read and the
    // creation of its device object (a connect may take long).
    boost::asio::awaitable<boost::json::value> HandleMonitorStart(const IoAddressParams& params,
                                                                  runtime::CancellationToken token);
    service::OkResult HandleMonitorStop(const IoAddressParams& params);
    boost::asio::awaitable<service::OkResult> HandleWrite(const IoWriteParams& params);
    boost::asio::awaitable<service::OkResult> HandleAnalogWrite(const IoAnalogWriteParams& params);

    // Every line's current state: digital lines (when the record's IO capability has any), then
    // analogue inputs, then analogue outputs. A digital line that cannot be read fails it.
    static boost::asio::awaitable<boost::json::array> BuildInitialLineState(KRDevice& device,
                                                                            const records::QuorvexDevice& record);
    // The metadata name of the n-th line of that kind, or none.
    static std::optional<std::string> ResolveDigitalLineName(const records::IOLineList* metadata, bool isInput,
                                                             std::int32_t inputsSeen, std::int32_t outputsSeen);

private:
    // The registry is keyed by an address's standard text: an address that parses is looked up
    // by that text, anything else as sent.
    static std::string RegistryKey(const std::string& ip);
    std::shared_ptr<KRDevice> ActiveDevice(const std::string& ip) const;

    discovery::DeviceManager& devices_;
    bridge::StreamingBridge& bridge_;
};

} // namespace orvik::io

template <> struct orvik::json::JsonForm<orvik::io::IoAddressParams>
{
    static constexpr auto Members = std::make_tuple(Member("Ip", &orvik::io::IoAddressParams::Ip, Required));
};

template <> struct orvik::json::JsonForm<orvik::io::IoWriteParams>
{
    using P = orvik::io::IoWriteParams;
    static constexpr auto Members = std::make_tuple(Member("Ip", &P::Ip, Required),
                                                    Member("LineIndex", &P::LineIndex, Required),
                                                    Member("Value", &P::Value, Required));
};

template <> struct orvik::json::JsonForm<orvik::io::IoAnalogWriteParams>
{
    using P = orvik::io::IoAnalogWriteParams;
    static constexpr auto Members = std::make_tuple(Member("Ip", &P::Ip, Required),
                                                    Member("LineIndex", &P::LineIndex, Required),
                                                    Member("Value", &P::Value, Required));
};

// Making the device object of a device record: the model and configured protocol from the
// module's "/devinfo.xml", the device class of that model, the link and the protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "io/iolib/DeviceClasses.h"
#include "io/iolib/KRDevice.h"
#include "io/iolib/TCPConnection.h"
#include "records/xml/XmlPage.h"

namespace orvik::access
{
class INetworkProvider;
}

namespace orvik::records
{
class QuorvexDevice;
}

namespace orvik::io
{

struct IODeviceFactoryOptions
{
    std::shared_ptr<access::INetworkProvider> Network;
    // The whole "/devinfo.xml" request.
    std::chrono::milliseconds DescriptionTimeout{10000};
    std::int32_t ConnectTimeout = Connection::DefaultConnectTimeout;
    // The serial path's link time-out.
    std::int32_t SerialTimeout = 2000;
    KRDeviceOptions Device;
    // The TCP links' availability ping; the host's when empty.
    IcmpPinger Pinger;
    const DeviceClassRegistry* Classes = nullptr;
};

struct DeviceTypeResult
{
    // None for a model without a class.
    const DeviceClass* Class = nullptr;
    // None when the description could not be read (the class is then the edge controller's).
    std::optional<records::XmlPage> Description;
};

class IODeviceFactory
{
public:
    IODeviceFactory(boost::asio::any_io_executor executor, IODeviceFactoryOptions options);

    // The device object of the record: invalid-operation error "Cannot create IO device:
    // IPAddress is not set." without an address; none for the TL family and for models without
    // a class.
    boost::asio::awaitable<std::shared_ptr<KRDevice>> CreateIODeviceAsync(const records::QuorvexDevice& device);

    // A port of 0 or less is read from the description. An address that begins with "COM" or "/"
    // names a serial port (the port is then the baud rate).
    boost::asio::awaitable<std::shared_ptr<KRDevice>> CreateAsync(std::string address, std::int32_t port,
                                                                  std::int32_t timeout);
    boost::asio::awaitable<std::shared_ptr<KRDevice>> CreateComDeviceAsync(std::string portName,
                                                                           std::int32_t baudRate,
                                                                           std::string moduleAddress);
    // Never a device: a readable description names no class of the family, and an unreadable one
    // fails with the edge controller's missing constructor.
    boost::asio::awaitable<std::shared_ptr<KRDevice>> CreateTLDeviceAsync(std::string address, std::int32_t port,
                                                                          std::int32_t timeout);

    // Never fails: an unreadable description gives the edge controller's class.
    boost::asio::awaitable<DeviceTypeResult> DeviceTypeFromIPAsync(const std::string& address);

private:
    const DeviceClassRegistry& Classes() const;

    boost::asio::any_io_executor executor_;
    IODeviceFactoryOptions options_;
};

} // namespace orvik::io

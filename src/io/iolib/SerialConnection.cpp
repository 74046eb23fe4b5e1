#include "io/iolib/SerialConnection.h"

#include <algorithm>
#include <utility>

#include "io/iolib/IoErrors.h"
#include "io/iolib/QXStream.h"

namespace orvik::io
{

namespace asio = boost::asio;

SerialConnection::SerialConnection(asio::any_io_executor executor, std::string portName, std::int32_t baudRate,
                                   std::int32_t timeout, std::shared_ptr<ISerialPortNames> portNames)
    : Connection(std::move(executor), timeout), portName_(std::move(portName)), baudRate_(baudRate),
      portNames_(std::move(portNames))
{
}

SerialConnection::~SerialConnection()
{
    if (port_)
    {
        boost::system::error_code ignored;
        port_->close(ignored);
    }
}

std::shared_ptr<QXStream> SerialConnection::Stream() const
{
    std::lock_guard lock(serialMutex_);
    return stream_;
}

std::string SerialConnection::ToString() const
{
    return "SerialConnection " + portName_ + " @ " + std::to_string(baudRate_);
}

bool SerialConnection::HoldsLink() const
{
    std::lock_guard lock(serialMutex_);
    return port_ != nullptr || stream_ != nullptr;
}

void SerialConnection::OpenPort(asio::serial_port& port) const
{
    boost::system::error_code error;
    port.open(portName_, error);
    if (!error)
    {
        // A negative rate is kept as given and refused here, by the port.
        port.set_option(asio::serial_port::baud_rate(static_cast<unsigned>(baudRate_)), error);
        if (!error)
            port.set_option(asio::serial_port::character_size(8), error);
        if (!error)
            port.set_option(asio::serial_port::parity(asio::serial_port::parity::none), error);
        if (!error)
            port.set_option(asio::serial_port::stop_bits(asio::serial_port::stop_bits::one), error);
        if (!error)
            port.set_option(asio::serial_port::flow_control(asio::serial_port::flow_control::none), error);
        if (error)
        {
            boost::system::error_code ignored;
            port.close(ignored);
        }
    }
    if (error)
        throw IoError(error.value(), "The serial port " + portName_ + " could not be opened: " + error.message());
}

asio::awaitable<bool> SerialConnection::ComputeIsConnectedValueAsync()
{
    std::lock_guard lock(serialMutex_);
    co_return port_ != nullptr && port_->is_open();
}

asio::awaitable<bool> SerialConnection::ComputeIsAvailableValueAsync()
{
    {
        std::lock_guard lock(serialMutex_);
        if (port_ && port_->is_open())
            co_return true;
    }
    const auto names = portNames_ ? portNames_->GetPortNames() : std::vector<std::string>{};
    if (std::find(names.begin(), names.end(), portName_) == names.end())
        co_return false;
    std::lock_guard lock(serialMutex_);
    if (port_ && port_->is_open())
        co_return true;
    try
    {
        asio::serial_port probe(Executor());
        OpenPort(probe);
        boost::system::error_code ignored;
        probe.close(ignored);
        co_return true;
    }
    catch (const std::exception&)
    {
        co_return false;
    }
}

asio::awaitable<void> SerialConnection::ConnectCoreAsync()
{
    auto port = std::make_shared<asio::serial_port>(Executor());
    OpenPort(*port);
    auto stream = std::make_shared<QXSerialStream>(port, Timeout(), Timeout());
    std::lock_guard lock(serialMutex_);
    port_ = std::move(port);
    stream_ = std::move(stream);
    co_return;
}

asio::awaitable<void> SerialConnection::DisconnectCoreAsync()
{
    std::shared_ptr<asio::serial_port> port;
    std::shared_ptr<QXSerialStream> stream;
    {
        std::lock_guard lock(serialMutex_);
        port = std::exchange(port_, nullptr);
        stream = std::exchange(stream_, nullptr);
    }
    if (stream)
        co_await stream->CloseAsync();
    if (port)
    {
        boost::system::error_code ignored;
        port->close(ignored);
    }
}

} // namespace orvik::io

#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/serial_port.hpp>

#include "io/iolib/Connection.h"
#include "io/iolib/SerialPortNames.h"

namespace orvik::io
{

class QXSerialStream;

// A serial link, 8 data bits, no parity, one stop bit, no flow control. Connected while the port
// is open; available while the system lists the port (exact name) and it can be opened.
class SerialConnection : public Connection
{
public:
    SerialConnection(boost::asio::any_io_executor executor, std::string portName, std::int32_t baudRate,
                     std::int32_t timeout, std::shared_ptr<ISerialPortNames> portNames = SystemSerialPortNames());
    ~SerialConnection() override;

    const std::string& PortName() const noexcept { return portName_; }
    std::int32_t BaudRate() const noexcept { return baudRate_; }
    std::int32_t ReadTimeout() const noexcept { return Timeout(); }
    std::int32_t WriteTimeout() const noexcept { return Timeout(); }

    std::shared_ptr<QXStream> Stream() const override;
    std::string ToString() const override;

protected:
    boost::asio::awaitable<bool> ComputeIsConnectedValueAsync() override;
    boost::asio::awaitable<bool> ComputeIsAvailableValueAsync() override;
    boost::asio::awaitable<void> ConnectCoreAsync() override;
    boost::asio::awaitable<void> DisconnectCoreAsync() override;
    bool HoldsLink() const override;

private:
    // Opens and configures a port object; throws IoError naming the port.
    void OpenPort(boost::asio::serial_port& port) const;

    const std::string portName_;
    const std::int32_t baudRate_;
    const std::shared_ptr<ISerialPortNames> portNames_;

    mutable std::mutex serialMutex_;
    std::shared_ptr<boost::asio::serial_port> port_;
    std::shared_ptr<QXSerialStream> stream_;
};

} // namespace orvik::io

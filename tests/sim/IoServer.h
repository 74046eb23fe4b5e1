// The I/O protocol side of a simulated module: ASCII over TCP, Modbus TCP, and ASCII over a
// terminal (one end of a pseudo-terminal pair), all answered by one IoModule with the faults of
// an IoFaultTable and every request logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "sim/IoFaults.h"
#include "sim/IoModule.h"
#include "sim/IoRequestLog.h"

namespace orvik::sim
{

class IoServer
{
public:
    // Told the connected TCP clients ("address:port") whenever one comes or goes.
    using ClientsChanged = std::function<void(const std::vector<std::string>&)>;

    // The module, fault table and log must outlive the server.
    IoServer(boost::asio::any_io_executor executor, IoModule& module, IoFaultTable& faults, IoRequestLog& log,
             ClientsChanged clientsChanged = {});
    ~IoServer();
    IoServer(const IoServer&) = delete;
    IoServer& operator=(const IoServer&) = delete;

    // Binds (with address reuse) and starts accepting; the bound port (the system's choice for
    // 0). Throws boost::system::system_error when the address cannot be bound.
    std::uint16_t Listen(IoProtocolKind protocol, const boost::asio::ip::address& address, std::uint16_t port);

    // Serves ASCII on a terminal device (for example one end of a pair that socat made).
    void ServeTerminal(const std::string& path);
    // Makes a pseudo-terminal pair, serves ASCII on its master side, and returns the path of the
    // other side for a client to open as its serial port.
    std::string OpenPseudoTerminal();

    // Closes every listener, connection and terminal and waits until their coroutines have
    // ended. Listen() works again afterwards. Not from one of the executor's threads.
    void Stop();

    std::size_t OpenConnections() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace orvik::sim

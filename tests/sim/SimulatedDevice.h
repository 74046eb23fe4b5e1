// One simulated maker device on loopback: its model, its fault table, the log of what it
// received, and the HTTP server that joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "sim/DeviceModel.h"
#include "sim/FaultTable.h"
#include "sim/HttpServer.h"
#include "sim/IoFaults.h"
#include "sim/IoModule.h"
#include "sim/IoRequestLog.h"
#include "sim/IoServer.h"
#include "sim/RequestLog.h"
#include "sim/SimBootloader.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace orvik::sim
{

struct DeviceOptions
{
    explicit DeviceOptions(std::string profile = "kr-726", std::vector<std::uint16_t> ports = {80})
        : Profile(std::move(profile)), Ports(std::move(ports))
    {
    }

    // A profile name from the profile directory ("kr-726", "kr-741", "tl-226", "qx-360",
    // "nx-2640") or the path of a profile file.
    std::string Profile;
    // None: a fresh address from NextLoopbackAddress().
    std::optional<boost::asio::ip::address_v4> Address;
    // The web server's ports; 0 lets the system choose.
    std::vector<std::uint16_t> Ports;
    // None: MacForAddress() of the address.
    std::optional<std::string> MacAddress;
    std::optional<std::string> DeviceName;
    // Whether a KR module also serves its I/O protocols (off by default, so that devices sharing
    // an address on other web ports never contend for them): ASCII on AsciiPort and Modbus TCP
    // on ModbusPort, where none takes "dtcpport" and "mtcpport" from the profile and 0 lets the
    // system choose. "/devinfo.xml" shows the ports as bound.
    bool ServeIo = false;
    std::optional<std::uint16_t> AsciiPort;
    std::optional<std::uint16_t> ModbusPort;
};

// What the device does on "upg.cgi" once SetUpgradeBehaviour has been called (before that it only
// records the requests in its state). "upg=1" (answered 200) stops its web pages and starts its
// bootloader from the device address; once every stage has arrived it "reboots": the pages come
// back, showing VersionAfterUpgrade. "test=1&broadcast=&lport=&rport=" (answered 200) first sends
// UdpTestDatagrams datagrams from lport (0: any) to the requester's rport, or to the broadcast
// address of the device's subnet. A fault on "/upg.cgi" that does not act leaves both undone.
struct UpgradeBehaviour
{
    // Where the bootloader's requests go; the reply comes back to the device address.
    std::string ServerAddress = "127.0.0.1";
    std::uint16_t BootpPort = 67;
    std::uint16_t TftpPort = 69;
    std::uint16_t ClientPort = 68;
    // Where the bootloader receives its BOOTP reply; empty: the device address. "0.0.0.0" hears
    // a reply sent to everyone, as on a real link.
    std::string ReplyBindAddress;
    // None: BootloaderFiles() of the device's family.
    std::optional<std::vector<std::string>> Files;
    std::optional<std::string> VersionAfterUpgrade;
    // False: the pages stay down after the transfer, as with a device that failed to boot.
    bool ComesBack = true;

    std::int32_t UdpTestDatagrams = 3;
    // None: the device's MAC text in lower case.
    std::optional<std::string> UdpTestPayload;
    // Test requests naming one of these rport values are answered but send nothing.
    std::set<std::int32_t> SilentPorts;
    // Test requests naming one of these rport values are never answered and send nothing.
    std::set<std::int32_t> UnansweredPorts;
    // The address the test datagrams come from; none: the device address.
    std::optional<boost::asio::ip::address_v4> UdpTestSource;
};

class SimulatedDevice
{
public:
    // Listens at once; throws boost::system::system_error when an address and port cannot be bound.
    SimulatedDevice(boost::asio::any_io_executor executor, DeviceState state,
                    const boost::asio::ip::address_v4& address, std::vector<std::uint16_t> ports,
                    std::shared_ptr<InFlightGauge> sharedGauge = nullptr,
                    bool serveIo = false, std::optional<std::uint16_t> asciiPort = std::nullopt,
                    std::optional<std::uint16_t> modbusPort = std::nullopt);
    ~SimulatedDevice();
    SimulatedDevice(const SimulatedDevice&) = delete;
    SimulatedDevice& operator=(const SimulatedDevice&) = delete;

    const boost::asio::ip::address_v4& Address() const { return address_; }
    std::string AddressText() const { return address_.to_string(); }
    // The bound ports, in the order given.
    const std::vector<std::uint16_t>& Ports() const { return ports_; }
    std::uint16_t Port() const { return ports_.front(); }
    // "http://address:port" followed by `pathAndQuery` ("/devinfo.xml"); the first port unless
    // another is given.
    std::string Url(std::string_view pathAndQuery, std::optional<std::uint16_t> port = std::nullopt) const;

    DeviceModel& Model() { return model_; }
    FaultTable& Faults() { return faults_; }
    RequestLog& Requests() { return requests_; }
    // Requests of this device being served right now.
    InFlightGauge& InFlight() { return *gauge_; }

    // The I/O module of a KR device that serves its I/O protocols (ASCII on AsciiPort(), Modbus
    // TCP on ModbusPort()); without one these throw std::logic_error.
    bool HasIo() const { return io_ != nullptr; }
    IoModule& Io();
    IoFaultTable& IoFaults() { return ioFaults_; }
    IoRequestLog& IoRequests() { return ioRequests_; }
    std::uint16_t AsciiPort() const { return asciiPort_; }
    std::uint16_t ModbusPort() const { return modbusPort_; }
    // Open I/O links (TCP connections and terminals).
    std::size_t OpenIoConnections() const { return ioServer_ ? ioServer_->OpenConnections() : 0; }
    // ASCII over a pseudo-terminal: the path of the side a client opens as its serial port.
    std::string OpenAsciiTerminal();
    // ASCII on a terminal device the caller made (one end of a socat pair).
    void ServeAsciiOnTerminal(const std::string& path);

    // Stop: closes the listeners and every connection (the I/O ones too), so connecting is refused, as with a device
    // that is switched off. Start: listens again on the same ports. Call them from one thread at
    // a time (everything else here is thread-safe).
    void Stop();
    void Start();
    void CloseIdleConnections();
    void SetUpgradeBehaviour(UpgradeBehaviour behaviour);
    // The bootloader run of the last "upg=1", once it has ended and the device has rebooted
    // (or stayed down); none when the time-out passes first.
    std::optional<BootloaderResult> WaitForUpgradeEnd(std::chrono::milliseconds timeout);
    // Whether the bootloader is running or the device is rebooting.
    bool InUpgrade() const;
    void SetIdleTimeout(std::optional<std::chrono::milliseconds> timeout);
    std::size_t OpenConnections() const;

private:
    HttpReply Answer(const HttpRequest& request);
    void SendUdpTest(const HttpRequest& request, const UdpTestRequest& test);
    void StartBootloader();
    void RunUpgrade();

    const boost::asio::ip::address_v4 address_;
    std::vector<std::uint16_t> ports_;
    DeviceModel model_;
    FaultTable faults_;
    RequestLog requests_;
    std::shared_ptr<InFlightGauge> gauge_;
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<IoModule> io_;
    IoFaultTable ioFaults_;
    IoRequestLog ioRequests_;
    std::unique_ptr<IoServer> ioServer_;
    std::uint16_t asciiPort_ = 0;
    std::uint16_t modbusPort_ = 0;
    bool listening_ = false;

    mutable std::mutex upgradeMutex_;
    std::condition_variable upgradeEnded_;
    std::optional<UpgradeBehaviour> upgrade_;
    bool inUpgrade_ = false;
    std::optional<BootloaderResult> lastUpgrade_;
    std::atomic<bool> stopUpgrade_{false};
    std::thread upgradeThread_;
};

} // namespace orvik::sim

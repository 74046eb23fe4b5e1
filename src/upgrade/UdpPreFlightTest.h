#pragma once

// Checks, before a device is sent into its bootloader, that its UDP datagrams reach this host
// on the ports the transfer will use: the device is asked through "upg.cgi?test=1" for a burst
// over each of three paths, and the datagrams carrying its MAC text are counted on the already
// bound sockets of the upgrade's BOOTP server.
//
// One run at a time, on the upgrade's flow, while nothing else receives on the two sockets.

#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"
#include "upgrade/UpgradeTimings.h"

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace orvik::access {
class CgiCommandClient;
class IUdpSocket;
} // namespace orvik::access

namespace orvik::upgrade {

struct UdpTestPathResult
{
    std::string Name;
    // The device accepted the test request.
    bool Supported = false;
    bool PacketsReceived = false;
    // Matching datagrams counted, 0 to 5.
    std::int32_t PacketCount = 0;

    friend bool operator==(const UdpTestPathResult&, const UdpTestPathResult&) = default;
    std::string ToString() const;
};

struct UdpPreFlightResult
{
    // In the order tested: one entry when the device lacks the test endpoint, else three.
    std::vector<UdpTestPathResult> Paths;
    bool EndpointSupported = false;

    // EndpointSupported and every path received something. Not part of equality.
    bool AllPathsReceived() const noexcept;

    friend bool operator==(const UdpPreFlightResult&, const UdpPreFlightResult&) = default;
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const UdpTestPathResult& result);
std::ostream& operator<<(std::ostream& out, const UdpPreFlightResult& result);

class UdpPreFlightTest
{
public:
    static constexpr std::int32_t MaxPacketsPerPath = 5;
    // The names the user sees; the ports they name are the standard ones even when the server
    // listens elsewhere.
    static constexpr std::string_view BootpBroadcastPath = "BOOTP broadcast (68\u219267)";
    static constexpr std::string_view TftpUnicastPath = "TFTP unicast (\u219269)";
    static constexpr std::string_view BootpUnicastPath = "BOOTP unicast (\u219267)";

    struct TestPathParams
    {
        std::string Name;
        boost::asio::ip::address_v4 DeviceIp;
        std::int32_t DevicePort = 80;
        bool Broadcast = false;
        // The port the device sends from (0: its choice) and the port it sends to.
        std::int32_t SrcPort = 0;
        std::int32_t DstPort = 0;
        // Listens on DstPort; borrowed.
        access::IUdpSocket* Socket = nullptr;
        std::string ExpectedMacLower;

        friend bool operator==(const TestPathParams&, const TestPathParams&) = default;
        std::string ToString() const;
    };

    UdpPreFlightTest(std::shared_ptr<const access::CgiCommandClient> cgi, logging::Logger logger,
                     UpgradeTimings timings = {}, UpgradePorts ports = {});

    // The sockets stay bound and open whatever the outcome. A device that does not answer is a
    // result; socket failures and the caller's cancellation during a test request pass out.
    boost::asio::awaitable<UdpPreFlightResult> RunAsync(boost::asio::ip::address_v4 deviceIp, std::int32_t devicePort,
                                                        std::string deviceMac, access::IUdpSocket& bootpSocket,
                                                        access::IUdpSocket& tftpSocket,
                                                        runtime::CancellationToken token);

    boost::asio::awaitable<UdpTestPathResult> TestPathAsync(TestPathParams path, runtime::CancellationToken token);

    // Discards what arrives for the whole `length`, so that stale datagrams are not counted.
    static boost::asio::awaitable<void> DrainSocketAsync(access::IUdpSocket& socket, std::chrono::milliseconds length);

    // Whether a test datagram holds the MAC text: read as ASCII, any case, bytes above 0x7F
    // matching nothing.
    static bool HoldsMacText(std::span<const std::uint8_t> datagram, std::string_view expectedMacLower);

    // Counts the datagrams holding the MAC text (any case) until five, the window's end or the
    // token; the last two end it without error.
    static boost::asio::awaitable<std::int32_t> ListenForPacketsAsync(access::IUdpSocket& socket,
                                                                      std::string expectedMacLower,
                                                                      runtime::CancellationToken token,
                                                                      std::chrono::milliseconds window);

private:
    std::shared_ptr<const access::CgiCommandClient> cgi_;
    logging::Logger logger_;
    UpgradeTimings timings_;
    UpgradePorts ports_;
};

} // namespace orvik::upgrade

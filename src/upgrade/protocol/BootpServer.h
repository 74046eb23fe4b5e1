#pragma once

// The BOOTP and TFTP server of one firmware transfer to one device. The caller binds its three
// sockets (the full upgrade lends two of them to the pre-flight test first), runs one transfer
// and disposes the server. The transfer itself is BootpTransfer; this class owns the sockets and
// runs the receive windows that feed it.
//
// One transfer per process holds the BOOTP and TFTP ports at a time: with address reuse a second
// server could bind them too, and the socket bound last takes every unicast datagram, so two
// transfers would steal each other's requests.
//
// Not shared: the pre-flight test and then the transfer use the sockets one after the other.

#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"
#include "upgrade/FirmwareFile.h"
#include "upgrade/FirmwareUpgradeProgress.h"
#include "upgrade/protocol/BootpTransfer.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace orvik::access {
class INetworkProvider;
class IUdpSocket;
} // namespace orvik::access

namespace orvik::upgrade::protocol {

class BootpServer
{
public:
    // The data port is drawn from 32768 to 40959; a few others are tried when it cannot be bound.
    static constexpr std::int32_t DataPortFirst = 32768;
    static constexpr std::int32_t DataPortCount = 8192;

    BootpServer(std::shared_ptr<access::INetworkProvider> network, const logging::LoggerFactory& loggers,
                std::int32_t bootpPort, std::int32_t tftpPort, std::int32_t clientPort, TransferTimings timings = {});
    ~BootpServer();

    BootpServer(const BootpServer&) = delete;
    BootpServer& operator=(const BootpServer&) = delete;

    // InvalidOperationError "Sockets not bound yet." before BindSockets.
    access::IUdpSocket& BootpSocket() const;
    access::IUdpSocket& TftpSocket() const;
    std::int32_t DataPort() const noexcept { return dataPort_; }

    // Creates, configures and binds the three sockets, their operations completing on `executor`.
    // ObjectDisposedError after Dispose; InvalidOperationError "Sockets are already bound." on a
    // second call, and "Another firmware transfer is using the BOOTP and TFTP ports." while another
    // server of this process holds them. A system failure passes out as
    // boost::system::system_error whose text names the port; nothing stays bound then.
    void BindSockets(const boost::asio::any_io_executor& executor);

    // Answers the device's BOOTP request and serves every stage of the image. Completes once the
    // last stage is acknowledged (after the Rebooting report at 90 %). Fails with
    // OperationCanceledError when the token fires (no report), TimeoutError after 120 s of device
    // silence or a block unacknowledged after five resends (both after a Failed report),
    // ObjectDisposedError on a disposed server; socket failures pass out unchanged. `image` must
    // outlive the run.
    boost::asio::awaitable<void> RunUpgradeAsync(MacBytes deviceMac, boost::asio::ip::address_v4 localAddress,
                                                 boost::asio::ip::address_v4 deviceAddress,
                                                 std::optional<boost::asio::ip::address_v4> subnetMask,
                                                 const FirmwareFile& image, IProgressSink& progress,
                                                 runtime::CancellationToken token);

    // Closes the sockets and gives up the ports; later calls do nothing.
    void Dispose();

private:
    class Windows;

    boost::asio::awaitable<void> ServeAsync(BootpTransfer& transfer, runtime::CancellationToken token);
    boost::asio::awaitable<void> BootpWindow(BootpTransfer& transfer, Windows& window, runtime::CancellationToken token);
    boost::asio::awaitable<UpgradeLoopAction> RrqWindow(BootpTransfer& transfer, Windows& window,
                                                        runtime::CancellationToken token);
    boost::asio::awaitable<UpgradeLoopAction> AckWindow(BootpTransfer& transfer, Windows& window,
                                                        runtime::CancellationToken token);
    boost::asio::awaitable<void> Send(const OutgoingDatagram& datagram, const BootpTransfer& transfer,
                                      runtime::CancellationToken token);
    void ReleasePorts() noexcept;

    std::shared_ptr<access::INetworkProvider> network_;
    logging::Logger logger_;
    std::int32_t bootpPort_;
    std::int32_t tftpPort_;
    std::int32_t clientPort_;
    std::int32_t dataPort_;
    TransferTimings timings_;
    std::unique_ptr<access::IUdpSocket> bootp_;
    std::unique_ptr<access::IUdpSocket> tftp_;
    std::unique_ptr<access::IUdpSocket> data_;
    bool holdsPorts_ = false;
    bool disposed_ = false;
};

} // namespace orvik::upgrade::protocol

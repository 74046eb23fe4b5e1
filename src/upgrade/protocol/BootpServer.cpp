#include "upgrade/protocol/BootpServer.h"

#include "access/network/INetworkProvider.h"
#include "access/network/UdpSockets.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Errors.h"
#include "upgrade/protocol/BootpLog.h"

#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orvik::upgrade::protocol {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;

namespace {

// The BOOTP and TFTP ports held by a server of this process.
std::mutex heldPortsMutex;
std::set<std::int32_t> heldPorts;

std::int32_t DrawDataPort()
{
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    const std::lock_guard lock(mutex);
    return BootpServer::DataPortFirst +
           std::uniform_int_distribution<std::int32_t>(0, BootpServer::DataPortCount - 1)(generator);
}

// Binds with address reuse (and broadcast when asked); the failure names the port.
void Bind(access::IUdpSocket& socket, std::int32_t port, bool broadcast)
{
    boost::system::error_code error;
    udp::socket& raw = socket.Socket();
    raw.set_option(asio::socket_base::reuse_address(true), error);
    if (!error && broadcast)
        raw.set_option(asio::socket_base::broadcast(true), error);
    if (!error)
        raw.bind(udp::endpoint(address_v4::any(), static_cast<std::uint16_t>(port)), error);
    if (error)
        throw boost::system::system_error(error, "UDP port " + std::to_string(port));
}

// One try of a datagram from `local`'s address: a datagram to the limited broadcast address then
// leaves by that address's interface, where Linux would otherwise take the default route's
// interface, or refuse the send when there is none. Gives 0 or the errno. A plain function: the
// control buffer must be aligned, which a coroutine frame does not promise.
int TrySendFromLocalAddress(int handle, std::span<const std::uint8_t> bytes, const udp::endpoint& to, address_v4 local)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(to.port());
    target.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_name = &target;
    message.msg_namelen = sizeof target;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(local.to_uint());
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    return ::sendmsg(handle, &message, MSG_DONTWAIT) >= 0 ? 0 : errno;
}

asio::awaitable<void> SendFromLocalAddress(udp::socket& socket, std::span<const std::uint8_t> bytes,
                                           const udp::endpoint& to, address_v4 local)
{
    for (;;)
    {
        const int error = TrySendFromLocalAddress(socket.native_handle(), bytes, to, local);
        if (error == 0)
            co_return;
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
            throw boost::system::system_error(boost::system::error_code(error, boost::system::system_category()));
        if (error != EINTR)
            co_await socket.async_wait(udp::socket::wait_write, asio::use_awaitable);
    }
}

} // namespace

// The receive windows of one run. The run's coroutine lives on a strand of its own, and one timer
// marks the end of every window in turn: a window is a wait for the socket to become readable
// raced against that timer, so a window costs two waits and no exception, whether a datagram comes
// or not. The run's token reaches the wait through the same strand, by cancelling the timer.
class BootpServer::Windows
{
public:
    Windows(const asio::any_io_executor& strand, runtime::CancellationToken run)
        : run_(run), timer_(std::make_shared<asio::steady_timer>(strand)),
          registration_(run.Register(
              [strand, weak = std::weak_ptr<asio::steady_timer>(timer_)]
              {
                  asio::post(strand,
                             [weak]
                             {
                                 if (const auto timer = weak.lock())
                                     timer->cancel();
                             });
              }))
    {
    }

    // Starts a window of the given length.
    void Open(std::chrono::milliseconds length) { deadline_ = std::chrono::steady_clock::now() + length; }

    bool Closed() const noexcept { return std::chrono::steady_clock::now() >= deadline_; }

    // A datagram, or none when the window closed (or the socket failed). OperationCanceledError
    // when the run's token fired.
    asio::awaitable<std::optional<access::UdpReceiveResult>> Receive(access::IUdpSocket& socket)
    {
        try
        {
            // The window races the socket becoming readable, never the receive itself: a receive
            // that completes just as the window closes has already taken its datagram from the
            // socket, and losing it there can cost the last acknowledgement of a stage, which a
            // device sends once. A datagram is taken only once it is there, so the receive never
            // waits: a readiness report can come late, for a datagram already taken (a repeated
            // acknowledgement), and a receive after it would wait past the window for good.
            for (;;)
            {
                run_.ThrowIfCancellationRequested();
                if (Closed())
                    co_return std::nullopt;
                boost::system::error_code error;
                if (socket.Socket().available(error) > 0 && !error)
                    co_return co_await socket.ReceiveFromAsync(runtime::CancellationToken::None());
                timer_->expires_at(deadline_);
                auto [order, readable, elapsed] =
                    co_await asio::experimental::make_parallel_group(
                        socket.Socket().async_wait(udp::socket::wait_read, asio::deferred),
                        timer_->async_wait(asio::deferred))
                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
                (void)elapsed;
                if (order[0] == 0 && readable)
                {
                    if (readable == asio::error::bad_descriptor)
                        throw boost::system::system_error(readable);
                    run_.ThrowIfCancellationRequested();
                    co_return std::nullopt;
                }
            }
        }
        catch (const boost::system::system_error& error)
        {
            if (error.code() == asio::error::bad_descriptor)
                throw;
            run_.ThrowIfCancellationRequested();
        }
        co_return std::nullopt;
    }

private:
    runtime::CancellationToken run_;
    std::shared_ptr<asio::steady_timer> timer_;
    std::chrono::steady_clock::time_point deadline_{};
    runtime::CancellationRegistration registration_;
};

BootpServer::BootpServer(std::shared_ptr<access::INetworkProvider> network, const logging::LoggerFactory& loggers,
                         std::int32_t bootpPort, std::int32_t tftpPort, std::int32_t clientPort, TransferTimings timings)
    : network_(std::move(network)), logger_(loggers.CreateLogger(std::string(logging::kUpgradeCategory))),
      bootpPort_(bootpPort), tftpPort_(tftpPort), clientPort_(clientPort), dataPort_(DrawDataPort()), timings_(timings)
{
}

BootpServer::~BootpServer() { Dispose(); }

access::IUdpSocket& BootpServer::BootpSocket() const
{
    if (!bootp_)
        throw runtime::InvalidOperationError("Sockets not bound yet.");
    return *bootp_;
}

access::IUdpSocket& BootpServer::TftpSocket() const
{
    if (!tftp_)
        throw runtime::InvalidOperationError("Sockets not bound yet.");
    return *tftp_;
}

void BootpServer::BindSockets(const asio::any_io_executor& executor)
{
    if (disposed_)
        throw runtime::ObjectDisposedError("BootpServer");
    if (bootp_)
        throw runtime::InvalidOperationError("Sockets are already bound.");
    {
        const std::lock_guard lock(heldPortsMutex);
        if (heldPorts.contains(bootpPort_) || heldPorts.contains(tftpPort_))
            throw runtime::InvalidOperationError("Another firmware transfer is using the BOOTP and TFTP ports.");
        heldPorts.insert(bootpPort_);
        heldPorts.insert(tftpPort_);
        holdsPorts_ = true;
    }
    std::unique_ptr<access::IUdpSocket> bootp;
    std::unique_ptr<access::IUdpSocket> tftp;
    std::unique_ptr<access::IUdpSocket> data;
    try
    {
        bootp = network_->CreateUdpSocket(executor, bootpPort_);
        tftp = network_->CreateUdpSocket(executor, tftpPort_);
        Bind(*bootp, bootpPort_, true);
        Bind(*tftp, tftpPort_, false);
        // The data port lies in Linux's ephemeral range, so another socket may hold it now.
        for (int attempt = 0;; ++attempt)
        {
            data = network_->CreateUdpSocket(executor, dataPort_);
            try
            {
                Bind(*data, dataPort_, false);
                break;
            }
            catch (const boost::system::system_error& error)
            {
                data->Dispose();
                if (error.code() != asio::error::address_in_use || attempt >= 7)
                    throw;
                dataPort_ = DrawDataPort();
            }
        }
    }
    catch (...)
    {
        for (auto* socket : {&bootp, &tftp, &data})
        {
            if (*socket)
                (*socket)->Dispose();
        }
        ReleasePorts();
        throw;
    }
    bootp_ = std::move(bootp);
    tftp_ = std::move(tftp);
    data_ = std::move(data);
    LogSocketsBound(logger_, bootpPort_, tftpPort_, dataPort_);
}

void BootpServer::Dispose()
{
    if (disposed_)
        return;
    disposed_ = true;
    for (auto* socket : {&bootp_, &tftp_, &data_})
    {
        if (*socket)
            (*socket)->Dispose();
    }
    ReleasePorts();
}

void BootpServer::ReleasePorts() noexcept
{
    if (!holdsPorts_)
        return;
    const std::lock_guard lock(heldPortsMutex);
    heldPorts.erase(bootpPort_);
    heldPorts.erase(tftpPort_);
    holdsPorts_ = false;
}

asio::awaitable<void> BootpServer::RunUpgradeAsync(MacBytes deviceMac, address_v4 localAddress, address_v4 deviceAddress,
                                                   std::optional<address_v4> subnetMask, const FirmwareFile& image,
                                                   IProgressSink& progress, runtime::CancellationToken token)
{
    if (disposed_)
        throw runtime::ObjectDisposedError("BootpServer");
    if (!bootp_)
        BindSockets(co_await asio::this_coro::executor);

    BootpTransfer transfer(image, deviceMac, localAddress, deviceAddress, subnetMask, progress, logger_, timings_,
                           BootpTransfer::Clock::now());
    transfer.SetClientPort(static_cast<std::uint16_t>(clientPort_));
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, ServeAsync(transfer, token), asio::use_awaitable);
}

asio::awaitable<void> BootpServer::ServeAsync(BootpTransfer& transfer, runtime::CancellationToken token)
{
    Windows windows(co_await asio::this_coro::executor, token);
    for (;;)
    {
        token.ThrowIfCancellationRequested();
        transfer.CheckInactivity(BootpTransfer::Clock::now());
        if (!transfer.Serving())
        {
            co_await BootpWindow(transfer, windows, token);
            if (co_await RrqWindow(transfer, windows, token) == UpgradeLoopAction::Break)
                break;
        }
        if (transfer.Serving() && co_await AckWindow(transfer, windows, token) == UpgradeLoopAction::Break)
            break;
    }
    token.ThrowIfCancellationRequested();
}

asio::awaitable<void> BootpServer::BootpWindow(BootpTransfer& transfer, Windows& window, runtime::CancellationToken token)
{
    window.Open(timings_.BootpWindow);
    while (!window.Closed())
    {
        const std::optional<access::UdpReceiveResult> received = co_await window.Receive(*bootp_);
        if (!received)
            co_return;
        const std::optional<OutgoingDatagram> reply = transfer.OnBootpDatagram(received->Datagram(), BootpTransfer::Clock::now());
        if (reply)
        {
            co_await Send(*reply, transfer, token);
            co_return;
        }
    }
}

asio::awaitable<UpgradeLoopAction> BootpServer::RrqWindow(BootpTransfer& transfer, Windows& window,
                                                          runtime::CancellationToken token)
{
    window.Open(timings_.RrqWindow);
    for (;;)
    {
        const std::optional<access::UdpReceiveResult> received = co_await window.Receive(*tftp_);
        if (!received)
            co_return UpgradeLoopAction::Continue;
        const TransferStep step =
            transfer.OnTftpDatagram(received->Datagram(), received->RemoteEndPoint, BootpTransfer::Clock::now());
        if (step.Skipped)
            continue;
        if (step.Send)
            co_await Send(*step.Send, transfer, token);
        co_return step.Action;
    }
}

asio::awaitable<UpgradeLoopAction> BootpServer::AckWindow(BootpTransfer& transfer, Windows& window,
                                                          runtime::CancellationToken token)
{
    window.Open(timings_.AckWindow);
    const std::optional<access::UdpReceiveResult> received = co_await window.Receive(*data_);
    const auto now = BootpTransfer::Clock::now();
    const TransferStep step = received ? transfer.OnDataDatagram(received->Datagram(), received->RemoteEndPoint, now)
                                       : transfer.OnAckWindowElapsed(now);
    if (step.Send)
        co_await Send(*step.Send, transfer, token);
    co_return step.Action;
}

asio::awaitable<void> BootpServer::Send(const OutgoingDatagram& datagram, const BootpTransfer& transfer,
                                        runtime::CancellationToken token)
{
    access::IUdpSocket& socket = datagram.From == TransferSocketKind::Bootp ? *bootp_ : *data_;
    if (datagram.From == TransferSocketKind::Bootp && datagram.To.address() == address_v4::broadcast())
    {
        token.ThrowIfCancellationRequested();
        co_await SendFromLocalAddress(socket.Socket(), datagram.Bytes, datagram.To, transfer.LocalAddress());
        co_return;
    }
    // A UDP send completes at once; racing it against the token would cost more than the send.
    token.ThrowIfCancellationRequested();
    co_await socket.SendToAsync(datagram.Bytes, datagram.To, runtime::CancellationToken::None());
}

} // namespace orvik::upgrade::protocol

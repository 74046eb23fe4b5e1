#include "upgrade/protocol/BootpServer.h"

#include "access/network/INetworkProvider.h"
#include "access/network/DefaultUdpSockets.h"
#include "access/network/UdpSockets.h"
#include "service/logging/LogCategories.h"
#include "service/runtime/Errors.h"
#include "upgrade/protocol/BootpLog.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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

// One try at sending a datagram without waiting; 0 or the errno. With `local`, the datagram
// leaves from that address: a datagram to the limited broadcast address then leaves by that
// address's interface, where Linux would otherwise take the default route's interface, or refuse
// the send when there is none. A plain function: the control buffer must be aligned, which a
// coroutine frame does not promise.
int TrySend(int handle, std::span<const std::uint8_t> bytes, const udp::endpoint& to, const address_v4* local)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(to.port());
    target.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    if (local == nullptr)
    {
        return ::sendto(handle, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&target),
                        sizeof target) >= 0
                   ? 0
                   : errno;
    }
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
    info.ipi_spec_dst.s_addr = htonl(local->to_uint());
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    return ::sendmsg(handle, &message, MSG_DONTWAIT) >= 0 ? 0 : errno;
}

// Sends at once; waits only while the socket's send buffer is full. A send failure throws the
// system's code (a closed socket: bad_descriptor).
asio::awaitable<void> SendDatagram(udp::socket& socket, std::span<const std::uint8_t> bytes, const udp::endpoint& to,
                                   std::optional<address_v4> local)
{
    for (;;)
    {
        const int error = TrySend(socket.native_handle(), bytes, to, local ? &*local : nullptr);
        if (error == 0)
            co_return;
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
            throw boost::system::system_error(boost::system::error_code(error, boost::system::system_category()));
        if (error != EINTR)
            co_await socket.async_wait(udp::socket::wait_write, asio::use_awaitable);
    }
}

} // namespace

// The receive windows of one run. The run's coroutine lives on a strand of its own. A window is
// one receive on the socket, taken straight into the run's buffer, which ends with a datagram or
// is cancelled when the window closes or the run's token fires; a datagram the receive has taken
// is never lost to that cancel. One timer, the alarm, ends the windows: it is left running as long
// as it rings no later than the window's end, so a run that moves its window's end later with
// every datagram (the acknowledgement windows) does not touch the timer per datagram; an early
// ring only sets it again. Everything here runs on the strand.
class BootpServer::Windows
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // One datagram; its bytes stay valid until the next Receive.
    struct Datagram
    {
        std::span<const std::uint8_t> Bytes;
        udp::endpoint From;
    };

    Windows(const asio::any_io_executor& strand, runtime::CancellationToken run)
        : run_(run), alarm_(std::make_shared<Alarm>(strand)),
          registration_(run.Register(
              [strand, weak = std::weak_ptr<Alarm>(alarm_)]
              {
                  asio::post(strand,
                             [weak]
                             {
                                 if (const auto alarm = weak.lock())
                                     alarm->EndWait();
                             });
              }))
    {
    }

    // Starts a window of the given length, or one that ends at the given instant.
    void Open(std::chrono::milliseconds length) { deadline_ = std::chrono::steady_clock::now() + length; }
    void OpenUntil(TimePoint end) { deadline_ = end; }

    bool Closed() const noexcept { return std::chrono::steady_clock::now() >= deadline_; }

    // A datagram, or none when the window closed (or the socket failed). OperationCanceledError
    // when the run's token fired.
    asio::awaitable<std::optional<Datagram>> Receive(access::IUdpSocket& socket)
    {
        udp::socket& raw = socket.Socket();
        for (;;)
        {
            run_.ThrowIfCancellationRequested();
            if (Closed())
                co_return std::nullopt;
            alarm_->Arm(deadline_, raw);
            auto [error, received] =
                co_await raw.async_receive_from(asio::buffer(buffer_), from_, asio::as_tuple(asio::use_awaitable));
            alarm_->waiting = nullptr;
            if (!error)
                co_return Datagram{std::span<const std::uint8_t>(buffer_.data(), received), from_};
            // Cut short by the window's end, the run's token or a closed socket: look again.
            if (error == asio::error::operation_aborted)
                continue;
            if (error == asio::error::bad_descriptor)
                throw boost::system::system_error(error);
            run_.ThrowIfCancellationRequested();
            co_return std::nullopt; // a failed receive ends the window empty
        }
    }

private:
    class Alarm : public std::enable_shared_from_this<Alarm>
    {
    public:
        explicit Alarm(const asio::any_io_executor& strand) : timer_(strand) {}

        // Before a receive on `socket` that must end at `end`.
        void Arm(TimePoint end, udp::socket& socket)
        {
            end_ = end;
            waiting = &socket;
            if (!ringing_ || ringsAt_ > end)
                Set(end);
        }

        // Ends the receive in progress, if any.
        void EndWait() noexcept
        {
            if (waiting != nullptr)
            {
                boost::system::error_code ignored;
                waiting->cancel(ignored);
            }
        }

        udp::socket* waiting = nullptr;

    private:
        void Set(TimePoint at)
        {
            timer_.expires_at(at); // a ring set before is cancelled and ignored
            ringing_ = true;
            ringsAt_ = at;
            timer_.async_wait(
                [weak = weak_from_this(), generation = ++generation_](const boost::system::error_code& error)
                {
                    const auto alarm = weak.lock();
                    if (alarm && !error && generation == alarm->generation_)
                        alarm->Rang();
                });
        }

        void Rang()
        {
            ringing_ = false;
            if (waiting == nullptr)
                return; // the next receive sets the alarm
            if (std::chrono::steady_clock::now() >= end_)
                EndWait();
            else
                Set(end_);
        }

        asio::steady_timer timer_;
        TimePoint end_{};
        TimePoint ringsAt_{};
        bool ringing_ = false;
        std::uint64_t generation_ = 0;
    };

    runtime::CancellationToken run_;
    std::shared_ptr<Alarm> alarm_;
    runtime::CancellationRegistration registration_;
    TimePoint deadline_{};
    std::array<std::uint8_t, access::UnicastReceiveBufferSize> buffer_{};
    udp::endpoint from_;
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
        const std::optional<Windows::Datagram> received = co_await window.Receive(*bootp_);
        if (!received)
            co_return;
        const std::optional<OutgoingDatagram> reply = transfer.OnBootpDatagram(received->Bytes, BootpTransfer::Clock::now());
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
        const std::optional<Windows::Datagram> received = co_await window.Receive(*tftp_);
        if (!received)
            co_return UpgradeLoopAction::Continue;
        const TransferStep step = transfer.OnTftpDatagram(received->Bytes, received->From, BootpTransfer::Clock::now());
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
    // Window ends at which the transfer has nothing due are skipped: the wait lasts whole windows,
    // up to the first window end at or after the transfer's next deadline, or until a datagram.
    const auto length = std::chrono::duration_cast<BootpTransfer::Clock::duration>(timings_.AckWindow);
    const BootpTransfer::TimePoint due = transfer.NextDeadline();
    BootpTransfer::TimePoint end = BootpTransfer::Clock::now() + length;
    if (length.count() <= 0)
        end = std::max(end, due);
    else if (due > end)
        end += length * ((due - end + length - BootpTransfer::Clock::duration(1)) / length);
    window.OpenUntil(end);
    const std::optional<Windows::Datagram> received = co_await window.Receive(*data_);
    const auto now = BootpTransfer::Clock::now();
    const TransferStep step =
        received ? transfer.OnDataDatagram(received->Bytes, received->From, now) : transfer.OnAckWindowElapsed(now);
    if (step.Send)
        co_await Send(*step.Send, transfer, token);
    co_return step.Action;
}

asio::awaitable<void> BootpServer::Send(const OutgoingDatagram& datagram, const BootpTransfer& transfer,
                                        runtime::CancellationToken token)
{
    access::IUdpSocket& socket = datagram.From == TransferSocketKind::Bootp ? *bootp_ : *data_;
    std::optional<address_v4> local;
    if (datagram.From == TransferSocketKind::Bootp && datagram.To.address() == address_v4::broadcast())
        local = transfer.LocalAddress();
    // A UDP send completes at once; racing it against the token would cost more than the send.
    token.ThrowIfCancellationRequested();
    co_await SendDatagram(socket.Socket(), datagram.Bytes, datagram.To, local);
}

} // namespace orvik::upgrade::protocol

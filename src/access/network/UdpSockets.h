#pragma once

// The two thin IPv4 UDP socket wrappers that every datagram of discovery and of the firmware
// transfer passes through: IMulticastSocket for the SSDP, mDNS and WS-Discovery adapters,
// IUdpSocket for the BOOTP and TFTP servers, the pre-flight test and the stuck-device monitor.
//
// Both expose the underlying socket; the caller sets there what the wrapper leaves to it
// (address reuse, broadcast, binding, group membership, outgoing interface: see
// MulticastMembership.h for the last two). The caller never closes that socket itself: Dispose
// (or the wrapper's destructor) does.
//
// Failures (both wrappers):
// - the caller's token fired: runtime::OperationCanceledError, and nothing was consumed or sent;
// - the wrapper was disposed before or during the operation: boost::system::system_error with
//   boost::asio::error::bad_descriptor;
// - any other socket failure: boost::system::system_error with the system's code.
// Nothing is retried and nothing is logged.
//
// Thread-safety: one send and one receive may run at the same time on one wrapper, from any
// threads, and Dispose may be called from any thread while they are pending (they then fail as
// above). A wrapper may be destroyed while an operation is still pending; the operation then
// fails as if disposed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "service/runtime/Cancellation.h"

namespace orvik::access
{

// One received datagram.
struct UdpReceiveResult
{
    // The array the datagram was received into; only its first ReceivedBytes bytes are the
    // datagram. Who else writes to it depends on the wrapper (see each interface).
    std::shared_ptr<const std::vector<std::uint8_t>> Buffer;
    boost::asio::ip::udp::endpoint RemoteEndPoint;
    // 0 for an empty datagram.
    std::int32_t ReceivedBytes = 0;

    // The datagram itself: the first ReceivedBytes bytes of Buffer.
    std::span<const std::uint8_t> Datagram() const noexcept
    {
        return Buffer ? std::span<const std::uint8_t>(Buffer->data(), static_cast<std::size_t>(ReceivedBytes))
                      : std::span<const std::uint8_t>();
    }

    // Equal when they name the same array, sender and length.
    friend bool operator==(const UdpReceiveResult&, const UdpReceiveResult&) = default;
};

// The members both wrappers share.
class IDatagramSocket
{
public:
    virtual ~IDatagramSocket() = default;

    // The underlying IPv4 datagram socket, for options, binding and group membership.
    virtual boost::asio::ip::udp::socket& Socket() = 0;

    // Sends all of `data` as one datagram and gives the byte count the system reports. `data`
    // must stay alive until the send has completed.
    virtual boost::asio::awaitable<std::int32_t> SendToAsync(std::span<const std::uint8_t> data,
                                                             boost::asio::ip::udp::endpoint target,
                                                             runtime::CancellationToken token) = 0;

    // Waits for one datagram: until one arrives, the token fires or the wrapper is disposed. A
    // receive time-out set on the socket does not bound it; give a token that fires when the
    // receive window closes.
    virtual boost::asio::awaitable<UdpReceiveResult> ReceiveFromAsync(runtime::CancellationToken token) = 0;

    // Closes the socket; a second call does nothing.
    virtual void Dispose() = 0;

protected:
    IDatagramSocket() = default;
    IDatagramSocket(const IDatagramSocket&) = default;
    IDatagramSocket& operator=(const IDatagramSocket&) = default;
};

// The multicast wrapper: bound from construction, options set (see DefaultMulticastSocket).
// Every receive gets an array of its own, which the caller keeps for good, so receives may
// overlap.
class IMulticastSocket : public IDatagramSocket
{
};

// The unicast wrapper: created unbound and without options; the caller sets its options and
// binds it through Socket(). Every receive lands in the wrapper's one array, which is the
// result's Buffer and is overwritten by the next receive: finish with (or copy) a result before
// starting the next receive, and run one receive at a time.
class IUdpSocket : public IDatagramSocket
{
};

} // namespace orvik::access

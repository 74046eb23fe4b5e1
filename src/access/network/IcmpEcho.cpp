#include "access/network/IcmpEcho.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"

namespace orvik::access
{

namespace asio = boost::asio;

namespace
{

constexpr std::uint8_t EchoRequestV4 = 8;
constexpr std::uint8_t EchoReplyV4 = 0;
constexpr std::uint8_t EchoRequestV6 = 128;
constexpr std::uint8_t EchoReplyV6 = 129;
constexpr std::size_t IcmpHeaderSize = 8;
constexpr std::size_t Ipv6HeaderSize = 40;

std::atomic<std::uint16_t> nextSequence{0};

enum class Outcome
{
    Unrelated,
    Reply,
    Failure,
};

struct EchoIdentity
{
    bool v6 = false;
    std::uint16_t id = 0;
    std::uint16_t sequence = 0;
    asio::ip::address target;
};

std::uint16_t ReadU16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void WriteU16(std::uint8_t* p, std::uint16_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value & 0xFF);
}

std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += ReadU16(data + i);
    if (size % 2 != 0)
        sum += static_cast<std::uint32_t>(data[size - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::array<std::uint8_t, IcmpHeaderSize + IcmpEchoPayloadSize> BuildRequest(const EchoIdentity& echo)
{
    std::array<std::uint8_t, IcmpHeaderSize + IcmpEchoPayloadSize> packet{};
    packet[0] = echo.v6 ? EchoRequestV6 : EchoRequestV4;
    WriteU16(&packet[4], echo.id);
    WriteU16(&packet[6], echo.sequence);
    for (std::size_t i = 0; i < IcmpEchoPayloadSize; ++i)
        packet[IcmpHeaderSize + i] = static_cast<std::uint8_t>('a' + i % 23);
    // The kernel fills in the ICMPv6 checksum itself (it covers a pseudo-header we do not see).
    if (!echo.v6)
        WriteU16(&packet[2], InternetChecksum(packet.data(), packet.size()));
    return packet;
}

bool IsOurEcho(const std::uint8_t* icmp, std::size_t size, std::uint8_t type, const EchoIdentity& echo)
{
    return size >= IcmpHeaderSize && icmp[0] == type && ReadU16(icmp + 4) == echo.id &&
           ReadU16(icmp + 6) == echo.sequence;
}

// An error report quotes the offending packet: its IP header and the first bytes of its ICMP
// message. Only a report about our own request counts.
Outcome ClassifyErrorReportV4(const std::uint8_t* icmp, std::size_t size, const EchoIdentity& echo)
{
    if (size < IcmpHeaderSize + 20)
        return Outcome::Unrelated;
    const std::uint8_t* quoted = icmp + IcmpHeaderSize;
    const std::size_t quotedHeader = static_cast<std::size_t>(quoted[0] & 0x0F) * 4;
    if (quotedHeader < 20 || size < IcmpHeaderSize + quotedHeader + IcmpHeaderSize)
        return Outcome::Unrelated;
    asio::ip::address_v4::bytes_type destination;
    std::memcpy(destination.data(), quoted + 16, 4);
    if (asio::ip::address(asio::ip::address_v4(destination)) != echo.target)
        return Outcome::Unrelated;
    return IsOurEcho(quoted + quotedHeader, size - IcmpHeaderSize - quotedHeader, EchoRequestV4, echo)
               ? Outcome::Failure
               : Outcome::Unrelated;
}

Outcome ClassifyErrorReportV6(const std::uint8_t* icmp, std::size_t size, const EchoIdentity& echo)
{
    if (size < IcmpHeaderSize + Ipv6HeaderSize + IcmpHeaderSize)
        return Outcome::Unrelated;
    const std::uint8_t* quoted = icmp + IcmpHeaderSize;
    asio::ip::address_v6::bytes_type destination;
    std::memcpy(destination.data(), quoted + 24, 16);
    if (!echo.target.is_v6() || asio::ip::address_v6(destination) != asio::ip::address_v6(echo.target.to_v6().to_bytes()))
        return Outcome::Unrelated;
    return IsOurEcho(quoted + Ipv6HeaderSize, size - IcmpHeaderSize - Ipv6HeaderSize, EchoRequestV6, echo)
               ? Outcome::Failure
               : Outcome::Unrelated;
}

Outcome Classify(const std::uint8_t* data, std::size_t size, bool raw, const asio::ip::address& source,
                 const EchoIdentity& echo)
{
    const std::uint8_t* icmp = data;
    if (!echo.v6 && raw)
    {
        // A raw IPv4 socket hands over the IP header too.
        if (size < 20)
            return Outcome::Unrelated;
        const std::size_t header = static_cast<std::size_t>(data[0] & 0x0F) * 4;
        if (header < 20 || size < header)
            return Outcome::Unrelated;
        icmp += header;
        size -= header;
    }
    if (size < IcmpHeaderSize)
        return Outcome::Unrelated;
    if (echo.v6)
    {
        if (icmp[0] == EchoReplyV6)
            return IsOurEcho(icmp, size, EchoReplyV6, echo) && source == echo.target ? Outcome::Reply
                                                                                    : Outcome::Unrelated;
        // Destination unreachable, packet too big, time exceeded, parameter problem.
        if (icmp[0] >= 1 && icmp[0] <= 4)
            return ClassifyErrorReportV6(icmp, size, echo);
        return Outcome::Unrelated;
    }
    if (icmp[0] == EchoReplyV4)
        return IsOurEcho(icmp, size, EchoReplyV4, echo) && source == echo.target ? Outcome::Reply
                                                                                : Outcome::Unrelated;
    // Destination unreachable, time exceeded, parameter problem.
    if (icmp[0] == 3 || icmp[0] == 11 || icmp[0] == 12)
        return ClassifyErrorReportV4(icmp, size, echo);
    return Outcome::Unrelated;
}

int OpenEchoSocket(bool v6, IcmpSocketKind kind, bool& raw)
{
    const int family = v6 ? AF_INET6 : AF_INET;
    const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    if (kind != IcmpSocketKind::Raw)
    {
        const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
        if (fd >= 0)
        {
            raw = false;
            return fd;
        }
    }
    if (kind != IcmpSocketKind::PingSocket)
    {
        const int fd = ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
        if (fd >= 0)
        {
            raw = true;
            return fd;
        }
    }
    return -1;
}

asio::ip::address SourceAddress(const sockaddr_storage& from)
{
    if (from.ss_family == AF_INET)
    {
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &in.sin_addr, 4);
        return asio::ip::address_v4(bytes);
    }
    if (from.ss_family == AF_INET6)
    {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        return asio::ip::address_v6(bytes);
    }
    return {};
}

// Reads datagrams until our reply or a report about our request arrives.
asio::awaitable<bool> AwaitReplyAsync(asio::posix::stream_descriptor& socket, bool raw, EchoIdentity echo)
{
    std::array<std::uint8_t, 2048> buffer;
    // Replies from a scoped IPv6 address carry the scope; compare addresses without it.
    if (echo.target.is_v6())
        echo.target = asio::ip::address_v6(echo.target.to_v6().to_bytes());
    for (;;)
    {
        co_await socket.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        for (;;)
        {
            sockaddr_storage from{};
            socklen_t fromSize = sizeof from;
            const ssize_t received = ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), 0,
                                                reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (received < 0)
            {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                if (errno == EINTR)
                    continue;
                // A ping socket reports an ICMP error about its request this way.
                co_return false;
            }
            auto source = SourceAddress(from);
            const Outcome outcome =
                Classify(buffer.data(), static_cast<std::size_t>(received), raw, source, echo);
            if (outcome == Outcome::Reply)
                co_return true;
            if (outcome == Outcome::Failure)
                co_return false;
        }
    }
}

} // namespace

asio::awaitable<bool> SendIcmpEchoAsync(asio::ip::address target, std::chrono::milliseconds timeout,
                                        IcmpSocketKind kind)
{
    EchoIdentity echo;
    echo.v6 = target.is_v6();
    echo.target = target;
    echo.sequence = nextSequence.fetch_add(1, std::memory_order_relaxed);
    echo.id = static_cast<std::uint16_t>(::getpid() & 0xFFFF);

    bool raw = false;
    const int fd = OpenEchoSocket(echo.v6, kind, raw);
    if (fd < 0)
        co_return false;
    asio::posix::stream_descriptor socket(co_await asio::this_coro::executor, fd);

    const asio::ip::udp::endpoint destination(target, 0);
    const auto request = BuildRequest(echo);
    if (::sendto(fd, request.data(), request.size(), 0, destination.data(),
                 static_cast<socklen_t>(destination.size())) < 0)
        co_return false;
    if (!raw)
    {
        // The kernel puts the socket's own identifier into the request and filters replies by it.
        sockaddr_storage local{};
        socklen_t localSize = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0)
            co_return false;
        echo.id = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                                                   : reinterpret_cast<const sockaddr_in&>(local).sin_port);
    }

    try
    {
        co_return co_await runtime::WithCancellationAsync(AwaitReplyAsync(socket, raw, echo),
                                                          runtime::CancellationToken::None(), timeout);
    }
    catch (const runtime::TimeoutError&)
    {
    }
    catch (const boost::system::system_error&)
    {
    }
    co_return false;
}

} // namespace orvik::access

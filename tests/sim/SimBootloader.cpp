#include "SimBootloader.h"

#include "upgrade/protocol/TftpPacket.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvik::sim
{

using upgrade::protocol::BootpPacket;
using Clock = std::chrono::steady_clock;

namespace
{

class Socket
{
public:
    Socket(const std::string& address, std::uint16_t port, bool broadcast)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (broadcast)
            ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        const sockaddr_in local = Address(address, port);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno));
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    static sockaddr_in Address(const std::string& address, std::uint16_t port)
    {
        sockaddr_in out{};
        out.sin_family = AF_INET;
        out.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &out.sin_addr) != 1)
            throw std::runtime_error("not an IPv4 address: " + address);
        return out;
    }

    void SendTo(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to)
    {
        if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
            throw std::runtime_error("sendto: " + std::string(std::strerror(errno)));
    }

    // One datagram within the time, or none.
    std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds within, sockaddr_in& from)
    {
        pollfd ready{fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(within.count(), 0)));
        if (polled <= 0)
            return std::nullopt;
        std::vector<std::uint8_t> buffer(2048);
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0)
            return std::nullopt;
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }

private:
    int fd_ = -1;
};

std::string AddressText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

std::vector<std::uint8_t> Ack(std::uint16_t block)
{
    return {0, 4, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
}

bool Stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

} // namespace

std::vector<std::string> BootloaderFiles(std::string_view family)
{
    if (family == "TL")
        return {"firmware.bin|F", "firmware.bin", "firmware.bin|D"};
    return {"firmware.bin", "firmware.bin|D"};
}

BootpPacket MakeBootpRequest(const BootloaderOptions& options)
{
    BootpPacket request;
    request.Op = options.Op;
    request.Htype = 1;
    request.Hlen = options.Hlen;
    request.Xid = options.Xid;
    request.Secs = options.Secs;
    request.Flags = options.Flags;
    std::copy(options.Mac.begin(), options.Mac.end(), request.Chaddr.begin());
    request.SetServerName(options.ServerName);
    request.SetVendor(options.Vendor);
    return request;
}

BootloaderResult RunBootloader(const BootloaderOptions& options, const std::atomic<bool>* stop)
{
    BootloaderResult result;
    result.Started = Clock::now();
    try
    {
        Socket bootp(options.ReplyBindAddress.empty() ? options.DeviceAddress : options.ReplyBindAddress,
                     options.ClientPort, true);
        const sockaddr_in bootpTarget = Socket::Address(options.BootpTarget, options.BootpPort);
        const std::vector<std::uint8_t> request = MakeBootpRequest(options).Serialize();

        if (options.BootpEvery)
        {
            while (!Stopped(stop))
            {
                bootp.SendTo(request, bootpTarget);
                ++result.BootpRequestsSent;
                std::this_thread::sleep_for(*options.BootpEvery);
            }
            return result;
        }

        std::string server = options.TftpServer;
        if (options.SendBootp)
        {
            bootp.SendTo(request, bootpTarget);
            ++result.BootpRequestsSent;
            const auto deadline = Clock::now() + options.ReplyTimeout;
            auto nextRequest = Clock::now() + options.BootpRetry;
            while (!result.Reply)
            {
                if (Clock::now() >= nextRequest)
                {
                    bootp.SendTo(request, bootpTarget);
                    ++result.BootpRequestsSent;
                    nextRequest = Clock::now() + options.BootpRetry;
                }
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0 || Stopped(stop))
                {
                    result.Error = "no BOOTP reply";
                    return result;
                }
                sockaddr_in from{};
                const auto datagram = bootp.Receive(std::min(left, std::chrono::milliseconds(20)), from);
                if (!datagram || datagram->size() < BootpPacket::Size)
                    continue;
                BootpPacket reply = BootpPacket::Deserialize(*datagram);
                if (reply.Op != 2 || reply.Xid != options.Xid)
                    continue;
                result.ReplyFromAddress = AddressText(from);
                result.ReplyFromPort = ntohs(from.sin_port);
                result.Reply = reply;
            }
            if (server.empty())
            {
                in_addr siaddr{htonl(result.Reply->Siaddr)};
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &siaddr, text, sizeof text);
                server = text;
            }
        }
        if (server.empty())
            server = "127.0.0.1";

        for (const std::string& file : options.Files)
        {
            Socket tftp(options.RequestSource.value_or(options.DeviceAddress), 0, false);
            std::vector<std::uint8_t> rrq{0, 1};
            rrq.insert(rrq.end(), file.begin(), file.end());
            rrq.push_back(0);
            for (const char c : std::string_view("octet"))
                rrq.push_back(static_cast<std::uint8_t>(c));
            rrq.push_back(0);
            tftp.SendTo(rrq, Socket::Address(server, options.TftpPort));

            std::vector<std::uint8_t> bytes;
            std::vector<DataArrival>& arrivals = result.Arrivals.emplace_back();
            std::int64_t expected = 1;
            std::set<std::int64_t> withheld;
            bool silent = false;
            auto lastData = Clock::now();
            for (;;)
            {
                if (Stopped(stop))
                {
                    result.Error = "stopped";
                    return result;
                }
                const auto limit = silent ? options.SilentFor : options.DataTimeout;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastData + limit - Clock::now());
                if (left.count() <= 0)
                {
                    result.Error = silent ? "went silent at block " + std::to_string(expected - 1)
                                          : "no DATA for block " + std::to_string(expected) + " of " + file;
                    return result;
                }
                sockaddr_in from{};
                const auto datagram = tftp.Receive(std::min(left, std::chrono::milliseconds(100)), from);
                if (!datagram || datagram->size() < 4 || (*datagram)[1] != 3)
                    continue;
                const auto wire = static_cast<std::uint16_t>(((*datagram)[2] << 8) | (*datagram)[3]);
                arrivals.push_back({wire, datagram->size() - 4, Clock::now()});
                if (silent)
                    continue;
                lastData = Clock::now();
                std::int64_t block = expected;
                if (wire == static_cast<std::uint16_t>(expected))
                {
                    bytes.insert(bytes.end(), datagram->begin() + 4, datagram->end());
                    ++expected;
                }
                else if (wire == static_cast<std::uint16_t>(expected - 1))
                {
                    block = expected - 1; // a resend: acknowledge it again
                }
                else
                {
                    continue;
                }
                if (options.StopAtBlock && block >= *options.StopAtBlock)
                {
                    silent = true;
                    continue;
                }
                if (options.WithholdAckOnce.contains(block) && withheld.insert(block).second)
                    continue;
                if (const auto delay = options.DelayAck.find(block); delay != options.DelayAck.end())
                    std::this_thread::sleep_for(delay->second);
                tftp.SendTo(Ack(wire), from);
                if (options.RepeatAck.contains(block))
                    tftp.SendTo(Ack(wire), from);
                if (datagram->size() - 4 < upgrade::protocol::TftpPacket::BlockSize && block == expected - 1)
                    break;
            }
            result.Stages.push_back(std::move(bytes));
        }
    }
    catch (const std::exception& error)
    {
        result.Error = error.what();
    }
    return result;
}

} // namespace orvik::sim

#pragma once

// A host on the devices' side of a network test bed that hears what reaches port 5353 on its
// own interface (with each datagram's sender and TTL) and answers from its own address and
// port 5353.

#include "netbed/NetBed.h"
#include "support/DnsPacket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvik::test
{

struct Heard
{
    std::chrono::steady_clock::time_point At;
    std::vector<std::uint8_t> Bytes;
    std::string Sender;
    std::uint16_t SenderPort = 0;
    int Ttl = -1;
};

// A host on the devices' side that hears what reaches port 5353 on its interface and answers
// from its own address and port 5353.
class MdnsPeer
{
public:
    MdnsPeer(test::NetBed& bed, const test::NetBed::Host& host) : address_(host.Address)
    {
        bed.InDevices(
            [&]
            {
                listen_ = Open();
                const int on = 1;
                Check(::setsockopt(listen_, SOL_SOCKET, SO_BINDTODEVICE, host.Interface.c_str(),
                                   static_cast<socklen_t>(host.Interface.size())),
                      "SO_BINDTODEVICE");
                Check(::setsockopt(listen_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), "IP_RECVTTL");
                Bind(listen_, "0.0.0.0");
                ip_mreqn join{};
                join.imr_multiaddr.s_addr = ::inet_addr("224.0.0.251");
                join.imr_ifindex = static_cast<int>(::if_nametoindex(host.Interface.c_str()));
                Check(::setsockopt(listen_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), "join");
                send_ = Open();
                Bind(send_, host.Address);
                return 0;
            });
        reader_ = std::thread([this] { Read(); });
    }

    ~MdnsPeer()
    {
        stop_ = true;
        reader_.join();
        ::close(listen_);
        ::close(send_);
    }

    // Sends one datagram to the service's address, port 5353.
    void Answer(const DnsPacket& packet, std::string_view to = test::NetBed::ServiceAddress)
    {
        sockaddr_in target = Endpoint(std::string(to));
        if (::sendto(send_, packet.Data().data(), packet.Size(), 0, reinterpret_cast<const sockaddr*>(&target),
                     sizeof target) != static_cast<ssize_t>(packet.Size()))
            throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
    }

    bool WaitForDatagrams(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return heard_.size() >= count; });
    }

    std::vector<Heard> Datagrams() const
    {
        const std::lock_guard lock(mutex_);
        return heard_;
    }

    const std::string& Address() const { return address_; }

private:
    static void Check(int result, const char* what)
    {
        if (result != 0)
            throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
    static sockaddr_in Endpoint(const std::string& address)
    {
        sockaddr_in endpoint{};
        endpoint.sin_family = AF_INET;
        endpoint.sin_port = htons(5353);
        ::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr);
        return endpoint;
    }
    static int Open()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        Check(fd < 0 ? -1 : ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), "socket");
        return fd;
    }
    static void Bind(int fd, const std::string& address)
    {
        const sockaddr_in endpoint = Endpoint(address);
        Check(::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint), "bind");
    }

    void Read()
    {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_)
        {
            pollfd ready{listen_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            sockaddr_in from{};
            iovec data{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[64];
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t length = ::recvmsg(listen_, &message, 0);
            if (length < 0)
                continue;
            Heard heard;
            heard.At = std::chrono::steady_clock::now();
            heard.Bytes.assign(buffer.begin(), buffer.begin() + length);
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            heard.Sender = text;
            heard.SenderPort = ntohs(from.sin_port);
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                    std::memcpy(&heard.Ttl, CMSG_DATA(c), sizeof heard.Ttl);
            }
            {
                const std::lock_guard lock(mutex_);
                heard_.push_back(std::move(heard));
            }
            changed_.notify_all();
        }
    }

    std::string address_;
    int listen_ = -1;
    int send_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Heard> heard_;
};

} // namespace orvik::test

#include "sim/WsdResponder.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

namespace orvik::sim
{

namespace asio = boost::asio;
using asio::ip::udp;

namespace
{

const asio::ip::address_v4 Group = asio::ip::make_address_v4("239.255.255.250");

} // namespace

struct WsdResponder::State : std::enable_shared_from_this<WsdResponder::State>
{
    WsdResponderOptions Options;
    udp::socket Listen;
    udp::socket Send;
    mutable std::mutex Mutex;
    mutable std::condition_variable Heard;
    std::vector<HeardProbe> Probes;

    State(asio::any_io_executor executor, WsdResponderOptions options)
        : Options(std::move(options)), Listen(executor), Send(executor)
    {
        Listen.open(udp::v4());
        Listen.set_option(asio::socket_base::reuse_address(true));
        // Several hosts share the devices' side; each hears its own interface only.
        if (::setsockopt(Listen.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, Options.Interface.c_str(),
                         static_cast<socklen_t>(Options.Interface.size())) != 0)
            throw boost::system::system_error(errno, boost::system::system_category(), "SO_BINDTODEVICE");
        const int on = 1;
        if (::setsockopt(Listen.native_handle(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0)
            throw boost::system::system_error(errno, boost::system::system_category(), "IP_RECVTTL");
        Listen.bind(udp::endpoint(asio::ip::address_v4::any(), Port));
        Listen.set_option(asio::ip::multicast::join_group(Group, Options.Address));

        // Answers and datagrams of our own leave from the host's address and the WS-Discovery port.
        Send.open(udp::v4());
        Send.set_option(asio::socket_base::reuse_address(true));
        Send.bind(udp::endpoint(Options.Address, Port));
        Send.set_option(asio::ip::multicast::outbound_interface(Options.Address));
        Send.set_option(asio::ip::multicast::enable_loopback(false));
    }

    asio::awaitable<void> Serve()
    {
        auto self = shared_from_this();
        std::vector<char> buffer(65536);
        while (true)
        {
            try
            {
                co_await Listen.async_wait(udp::socket::wait_read, asio::use_awaitable);
            }
            catch (const boost::system::system_error&)
            {
                co_return;
            }
            sockaddr_in from{};
            iovec part{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t length = ::recvmsg(Listen.native_handle(), &message, MSG_DONTWAIT);
            if (length < 0)
                continue;
            HeardProbe probe;
            probe.Text.assign(buffer.data(), static_cast<std::size_t>(length));
            probe.Sender = udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
            probe.Time = std::chrono::steady_clock::now();
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
            {
                if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TTL)
                    std::memcpy(&probe.TimeToLive, CMSG_DATA(header), sizeof(int));
            }
            if (probe.Text.find("Probe") == std::string::npos || probe.Text.find("ProbeMatch") != std::string::npos)
                continue;
            const udp::endpoint sender = probe.Sender;
            {
                const std::lock_guard lock(Mutex);
                Probes.push_back(std::move(probe));
            }
            Heard.notify_all();
            for (const std::string& answer : Options.Answers)
            {
                boost::system::error_code ignored;
                Send.send_to(asio::buffer(answer), sender, 0, ignored);
            }
        }
    }
};

WsdResponder::WsdResponder(asio::any_io_executor executor, WsdResponderOptions options)
    : state_(std::make_shared<State>(executor, std::move(options)))
{
    asio::co_spawn(executor, state_->Serve(), asio::detached);
}

WsdResponder::~WsdResponder()
{
    Stop();
}

void WsdResponder::Stop()
{
    // Closed on the socket's executor: the serving coroutine ends on the aborted wait.
    asio::post(state_->Listen.get_executor(),
               [state = state_]
               {
                   boost::system::error_code error;
                   state->Listen.close(error);
                   state->Send.close(error);
               });
}

std::vector<HeardProbe> WsdResponder::Probes() const
{
    const std::lock_guard lock(state_->Mutex);
    return state_->Probes;
}

bool WsdResponder::WaitForProbes(std::size_t count, std::chrono::milliseconds deadline) const
{
    std::unique_lock lock(state_->Mutex);
    return state_->Heard.wait_for(lock, deadline, [&] { return state_->Probes.size() >= count; });
}

void WsdResponder::ClearProbes()
{
    const std::lock_guard lock(state_->Mutex);
    state_->Probes.clear();
}

void WsdResponder::SendTo(const std::string& text, const udp::endpoint& target)
{
    state_->Send.send_to(asio::buffer(text), target);
}

std::string ProbeMessageId(const std::string& probe)
{
    const std::size_t start = probe.find("MessageID>");
    if (start == std::string::npos)
        return {};
    const std::size_t end = probe.find('<', start);
    return end == std::string::npos ? std::string() : probe.substr(start + 10, end - start - 10);
}

} // namespace orvik::sim

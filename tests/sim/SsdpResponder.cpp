#include "sim/SsdpResponder.h"

#include <condition_variable>
#include <strings.h>

#include <boost/asio/post.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <net/if.h>
#include <sys/socket.h>

namespace orvik::sim
{

namespace asio = boost::asio;
using asio::ip::udp;

namespace
{

const asio::ip::address_v4 Group = asio::ip::make_address_v4("239.255.255.250");

std::string HeaderValue(const std::string& text, const std::string& name)
{
    // Enough for the searches the service sends: the name starts a line, case ignored.
    std::size_t at = 0;
    while (at < text.size())
    {
        const std::size_t end = text.find("\r\n", at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.size() >= name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
        {
            std::string value = line.substr(name.size());
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            return value;
        }
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    return {};
}

} // namespace

struct SsdpResponder::State : std::enable_shared_from_this<SsdpResponder::State>
{
    SsdpResponderOptions Options;
    udp::socket Listen;
    udp::socket Send;
    mutable std::mutex Mutex;
    mutable std::condition_variable Heard;
    std::vector<std::string> Targets;
    std::vector<int> Sent;
    std::size_t Replies = 0;
    bool Silent = false;

    State(asio::any_io_executor executor, SsdpResponderOptions options)
        : Options(std::move(options)), Listen(executor), Send(executor)
    {
        Listen.open(udp::v4());
        Listen.set_option(asio::socket_base::reuse_address(true));
        // Several hosts share the devices' side; each hears its own interface only.
        if (::setsockopt(Listen.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, Options.Interface.c_str(),
                         static_cast<socklen_t>(Options.Interface.size())) != 0)
            throw boost::system::system_error(errno, boost::system::system_category(), "SO_BINDTODEVICE");
        Listen.bind(udp::endpoint(asio::ip::address_v4::any(), Options.Port));
        Listen.set_option(asio::ip::multicast::join_group(Group, Options.Address));

        Send.open(udp::v4());
        Send.bind(udp::endpoint(Options.Address, 0));
        Send.set_option(asio::ip::multicast::outbound_interface(Options.Address));
        Send.set_option(asio::ip::multicast::enable_loopback(false));
        Sent.assign(Options.Answers.size(), 0);
    }

    asio::awaitable<void> Serve()
    {
        auto self = shared_from_this();
        std::vector<char> buffer(65536);
        while (true)
        {
            udp::endpoint sender;
            std::size_t length = 0;
            try
            {
                length = co_await Listen.async_receive_from(asio::buffer(buffer), sender, asio::use_awaitable);
            }
            catch (const boost::system::system_error&)
            {
                co_return;
            }
            const std::string text(buffer.data(), length);
            if (!text.starts_with("M-SEARCH"))
                continue;
            const std::string target = HeaderValue(text, "ST:");
            {
                const std::lock_guard lock(Mutex);
                Targets.push_back(target);
            }
            Heard.notify_all();
            for (std::size_t i = 0; i < Options.Answers.size(); ++i)
            {
                const SsdpAnswer& answer = Options.Answers[i];
                if (target != "ssdp:all" && target != answer.ServiceType)
                    continue;
                {
                    const std::lock_guard lock(Mutex);
                    if (Silent || (answer.Limit >= 0 && Sent[i] >= answer.Limit))
                        continue;
                    ++Sent[i];
                    ++Replies;
                }
                std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n";
                if (!answer.Location.empty())
                    reply += "LOCATION: " + answer.Location + "\r\n";
                reply += "SERVER: Linux/6 UPnP/1.0 sim/1\r\nST: " + answer.ServiceType + "\r\nUSN: " +
                         answer.UniqueServiceName + "\r\n\r\n";
                boost::system::error_code ignored;
                Send.send_to(asio::buffer(reply), sender, 0, ignored);
            }
        }
    }
};

SsdpResponder::SsdpResponder(asio::any_io_executor executor, SsdpResponderOptions options)
    : state_(std::make_shared<State>(executor, std::move(options)))
{
    asio::co_spawn(executor, state_->Serve(), asio::detached);
}

SsdpResponder::~SsdpResponder()
{
    Stop();
}

void SsdpResponder::Stop()
{
    // Closed on the socket's executor: the serving coroutine ends on the aborted receive.
    asio::post(state_->Listen.get_executor(), [state = state_] {
        boost::system::error_code error;
        state->Listen.close(error);
        state->Send.close(error);
    });
}

std::vector<std::string> SsdpResponder::SearchTargets() const
{
    const std::lock_guard lock(state_->Mutex);
    return state_->Targets;
}

bool SsdpResponder::WaitForSearches(std::size_t count, std::chrono::milliseconds deadline) const
{
    std::unique_lock lock(state_->Mutex);
    return state_->Heard.wait_for(lock, deadline, [&] { return state_->Targets.size() >= count; });
}

std::size_t SsdpResponder::RepliesSent() const
{
    const std::lock_guard lock(state_->Mutex);
    return state_->Replies;
}

void SsdpResponder::ClearSearches()
{
    const std::lock_guard lock(state_->Mutex);
    state_->Targets.clear();
}

void SsdpResponder::StopAnswering()
{
    const std::lock_guard lock(state_->Mutex);
    state_->Silent = true;
}

void SsdpResponder::SendByeBye(const std::string& notificationType, const std::string& uniqueServiceName)
{
    SendTo("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + notificationType +
               "\r\nNTS: ssdp:byebye\r\nUSN: " + uniqueServiceName + "\r\n\r\n",
           udp::endpoint(Group, state_->Options.Port));
}

void SsdpResponder::SendTo(const std::string& text, const udp::endpoint& target)
{
    state_->Send.send_to(asio::buffer(text), target);
}

std::string UpnpDescriptionDocument(const std::string& deviceType, const std::string& friendlyName,
                                    const std::string& manufacturer, const std::string& modelName)
{
    return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
           "  <specVersion><major>1</major><minor>0</minor></specVersion>\n  <device>\n"
           "    <deviceType>" + deviceType + "</deviceType>\n    <friendlyName>" + friendlyName +
           "</friendlyName>\n    <manufacturer>" + manufacturer + "</manufacturer>\n    <modelName>" + modelName +
           "</modelName>\n    <UDN>uuid:sim</UDN>\n  </device>\n</root>\n";
}

} // namespace orvik::sim

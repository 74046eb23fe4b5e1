// The WS-Discovery side of a simulated host (a camera, a printer): hears probes on port 3702 of
// one interface, answers each with its ProbeMatches datagrams by unicast from its own address,
// and keeps every probe it heard with its sender and time-to-live. Make it on the devices' side
// of a test bed (NetBed::InDevices): its sockets stay there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

namespace orvik::sim
{

struct WsdResponderOptions
{
    boost::asio::ip::address_v4 Address;
    std::string Interface; // the host's interface on the devices' side ("h1")
    // The datagrams sent back for every probe, in order.
    std::vector<std::string> Answers;
};

// One probe as it arrived.
struct HeardProbe
{
    std::string Text;
    boost::asio::ip::udp::endpoint Sender;
    int TimeToLive = -1;
    std::chrono::steady_clock::time_point Time;
};

class WsdResponder
{
public:
    static constexpr std::uint16_t Port = 3702;

    // Binds at once; throws boost::system::system_error when it cannot.
    WsdResponder(boost::asio::any_io_executor executor, WsdResponderOptions options);
    ~WsdResponder();
    WsdResponder(const WsdResponder&) = delete;
    WsdResponder& operator=(const WsdResponder&) = delete;

    // Every datagram heard that holds a Probe element (and no ProbeMatch), in order of arrival.
    std::vector<HeardProbe> Probes() const;
    // Waits until at least `count` probes were heard; false at the deadline.
    bool WaitForProbes(std::size_t count, std::chrono::milliseconds deadline) const;
    void ClearProbes();

    // Sends any datagram from this host's address (port 3702), such as a Hello to the group.
    void SendTo(const std::string& text, const boost::asio::ip::udp::endpoint& target);

    void Stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The text of the message id of a probe, or empty.
std::string ProbeMessageId(const std::string& probe);

} // namespace orvik::sim

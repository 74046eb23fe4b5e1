// The SSDP side of a simulated host: hears searches on the SSDP port of one interface, answers
// those it matches by unicast from its own address, records what it heard, and sends byebyes.
// Make it on the devices' side of a test bed (NetBed::InDevices): its sockets stay there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

namespace orvik::sim
{

// One search reply: sent for a search whose target is this ST, or "ssdp:all".
struct SsdpAnswer
{
    std::string ServiceType;
    std::string UniqueServiceName; // as sent on the USN line
    std::string Location;          // empty: no LOCATION line
    // How many searches this answer replies to; negative: every one.
    int Limit = -1;
};

struct SsdpResponderOptions
{
    boost::asio::ip::address_v4 Address;
    std::string Interface; // the host's interface on the devices' side ("h1")
    std::vector<SsdpAnswer> Answers;
    // Where searches arrive; 1900 in a bed.
    std::uint16_t Port = 1900;
};

class SsdpResponder
{
public:
    // Binds at once; throws boost::system::system_error when it cannot.
    SsdpResponder(boost::asio::any_io_executor executor, SsdpResponderOptions options);
    ~SsdpResponder();
    SsdpResponder(const SsdpResponder&) = delete;
    SsdpResponder& operator=(const SsdpResponder&) = delete;

    // The ST of every search heard, in order of arrival.
    std::vector<std::string> SearchTargets() const;
    // Waits until at least `count` searches were heard; false at the deadline.
    bool WaitForSearches(std::size_t count, std::chrono::milliseconds deadline) const;
    void ClearSearches();
    // Replies sent so far.
    std::size_t RepliesSent() const;

    // A device that leaves: searches are still heard, none is answered any more.
    void StopAnswering();
    // Multicasts "NOTIFY * HTTP/1.1" with NTS ssdp:byebye from this host's address.
    void SendByeBye(const std::string& notificationType, const std::string& uniqueServiceName);
    // Sends any datagram from this host's address.
    void SendTo(const std::string& text, const boost::asio::ip::udp::endpoint& target);

    void Stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A UPnP description document of a root device with the three names discovery reads.
std::string UpnpDescriptionDocument(const std::string& deviceType, const std::string& friendlyName,
                                    const std::string& manufacturer, const std::string& modelName);

} // namespace orvik::sim

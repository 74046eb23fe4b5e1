#pragma once

#include "discovery/IDiscoveryAdapter.h"
#include "service/logging/Logger.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace orvik::access
{
class XmlEndpointClient;
}

namespace orvik::discovery
{

// Adds one maker device by its address: for "discover.add" and for a neighbour that turns out
// to be the maker's. It probes the configuration ports one after the other, builds a new record
// from the first description page that answers and reports it like any adapter. It runs no
// loop, so starting and stopping it change nothing; it never looks at a registry.
//
// Any number of adds may run at once from any thread: they share only the event handler lists.
class ManualEntryAdapter final : public IDiscoveryAdapter
{
public:
    // The ports the maker's devices serve their pages on, in the order they are tried.
    static constexpr std::array<std::int32_t, 3> ProbePorts{9000, 80, 5001};

    static const logging::LogEvent<std::optional<std::string>, boost::asio::ip::address, std::int32_t> LogDeviceAdded;

    ManualEntryAdapter(std::shared_ptr<access::XmlEndpointClient> xmlClient, const logging::LoggerFactory& loggers);

    std::string_view ProtocolName() const override { return ManualAdapterName; }
    boost::asio::awaitable<void> StartAsync(runtime::CancellationToken token) override;
    boost::asio::awaitable<void> StopAsync() override;

    // A new record of the device at the address (state Online, added by hand, the answering
    // port as its configuration port, line summary for the KR family), reported through
    // DeviceDiscovered before it is returned; null with one Warning when no port answered.
    // Every call builds a new record, also for an address added before. The caller's
    // cancellation ends it at whichever probe is under way, with nothing reported.
    boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>> AddDeviceAsync(boost::asio::ip::address address,
                                                                                 runtime::CancellationToken token);

private:
    std::shared_ptr<access::XmlEndpointClient> xmlClient_;
    logging::Logger logger_;
};

} // namespace orvik::discovery

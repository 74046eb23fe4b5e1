#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"

namespace orvik::access
{

class XmlEndpointClient;

// Finds the port on which a maker device serves its XML pages: the first candidate on which a
// description read succeeds (a success status and a body that loads as XML). The caller's hint
// first, then 80, then 5001, one after the other, each at most one skipped when it equals the
// hint. Nothing is remembered between calls.
//
// A failed probe is the XML client's own Debug line; no candidate answering adds one Debug line
// "No config port detected for {IP}" in the category "Quorvex.Orvik.Comms". The caller's
// cancellation ends the detection at once with the XML client's cancellation error, untouched.
//
// Holds no mutable state: any number of detections may run at once, from any thread.
class ConfigPortDetector final
{
public:
    // In probing order; fixed, never read from the options.
    static constexpr std::array<std::int32_t, 2> CandidatePorts{80, 5001};
    static constexpr std::string_view LogCategory = "Quorvex.Orvik.Comms";

    ConfigPortDetector(std::shared_ptr<const XmlEndpointClient> xmlClient, const logging::LoggerFactory& loggers);

    // The configuration port, or null when no candidate answered.
    boost::asio::awaitable<std::optional<std::int32_t>> DetectConfigPortAsync(boost::asio::ip::address ip,
                                                                              std::optional<std::int32_t> portHint,
                                                                              runtime::CancellationToken cancellation) const;

    // True when the device's description page could be read on `port`.
    boost::asio::awaitable<bool> ProbePortAsync(boost::asio::ip::address ip, std::int32_t port,
                                                runtime::CancellationToken cancellation) const;

private:
    void LogNoConfigPort(const boost::asio::ip::address& ip) const;

    std::shared_ptr<const XmlEndpointClient> xmlClient_;
    logging::Logger logger_;
};

} // namespace orvik::access

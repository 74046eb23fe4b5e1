#include "access/comms/ConfigPortDetector.h"

#include <stdexcept>
#include <utility>

#include "access/comms/XmlEndpointClient.h"
#include "service/json/IpAddressJson.h"

namespace orvik::access
{

namespace asio = boost::asio;

namespace
{

using NoPortEvent = logging::LogEvent<std::string>;

// Defined on first use and shared by every instance.
const NoPortEvent& NoConfigPortEvent()
{
    static const NoPortEvent event{logging::LogLevel::Debug, "LogNoConfigPort", "No config port detected for {IP}"};
    return event;
}

} // namespace

ConfigPortDetector::ConfigPortDetector(std::shared_ptr<const XmlEndpointClient> xmlClient,
                                       const logging::LoggerFactory& loggers)
    : xmlClient_(std::move(xmlClient)), logger_(loggers.CreateLogger(std::string(LogCategory)))
{
    if (!xmlClient_)
        throw std::invalid_argument("The configuration-port detector needs an XML client");
}

asio::awaitable<std::optional<std::int32_t>>
ConfigPortDetector::DetectConfigPortAsync(asio::ip::address ip, std::optional<std::int32_t> portHint,
                                          runtime::CancellationToken cancellation) const
{
    if (portHint && co_await ProbePortAsync(ip, *portHint, cancellation))
        co_return portHint;
    for (const std::int32_t candidate : CandidatePorts)
    {
        if (candidate == portHint)
            continue;
        if (co_await ProbePortAsync(ip, candidate, cancellation))
            co_return candidate;
    }
    LogNoConfigPort(ip);
    co_return std::nullopt;
}

asio::awaitable<bool> ConfigPortDetector::ProbePortAsync(asio::ip::address ip, std::int32_t port,
                                                         runtime::CancellationToken cancellation) const
{
    co_return (co_await xmlClient_->GetDescriptionAsync(ip, port, std::move(cancellation))).has_value();
}

void ConfigPortDetector::LogNoConfigPort(const asio::ip::address& ip) const
{
    if (logger_.IsEnabled(NoConfigPortEvent().Level()))
        NoConfigPortEvent()(logger_, json::IpAddressText(ip));
}

} // namespace orvik::access

#include "discovery/adapters/ManualEntryAdapter.h"

#include "access/comms/XmlEndpointClient.h"
#include "records/models/QuorvexDevice.h"
#include "service/logging/LogCategories.h"

#include <utility>

namespace orvik::discovery
{

using logging::LogLevel;

const logging::LogEvent<std::optional<std::string>, boost::asio::ip::address, std::int32_t>
    ManualEntryAdapter::LogDeviceAdded{LogLevel::Information, "LogDeviceAdded",
                                       "Manually added device {Mac} at {IP}:{Port}"};

ManualEntryAdapter::ManualEntryAdapter(std::shared_ptr<access::XmlEndpointClient> xmlClient,
                                       const logging::LoggerFactory& loggers)
    : xmlClient_(std::move(xmlClient)), logger_(loggers.CreateLogger(std::string(logging::kDiscoveryCategory)))
{
}

boost::asio::awaitable<void> ManualEntryAdapter::StartAsync(runtime::CancellationToken)
{
    co_return;
}

boost::asio::awaitable<void> ManualEntryAdapter::StopAsync()
{
    co_return;
}

boost::asio::awaitable<std::shared_ptr<records::QuorvexDevice>>
ManualEntryAdapter::AddDeviceAsync(boost::asio::ip::address address, runtime::CancellationToken token)
{
    // One port at a time: a device serves its pages on one of them, and probing side by side
    // would only load the device for an answer the first port usually gives.
    for (const std::int32_t port : ProbePorts)
    {
        std::optional<records::DeviceDescription> description =
            co_await xmlClient_->GetDescriptionAsync(address, port, token);
        if (!description)
            continue;

        const DateTimeOffset now = DateTimeOffset::UtcNow();
        auto device = std::make_shared<records::QuorvexDevice>();
        device->Update(
            [&](records::QuorvexDeviceSnapshot& values)
            {
                values.IPAddress = address;
                values.ConfigPort = port;
                values.DeviceState = records::DeviceState::Online;
                values.ManuallyAdded = true;
                values.LastSeen = now;
                values.FirstAdded = now;
            });
        device->ApplyDescription(*description);

        // Only the I/O modules have lines; a model without a known prefix counts as one.
        if (device->Family() == records::DeviceFamily::KR)
        {
            if (std::optional<records::LineInfo> lines = co_await xmlClient_->GetLineInfoAsync(address, port, token))
                device->ApplyLineInfo(*lines);
        }

        LogDeviceAdded(logger_, device->MacAddress(), address, port);
        if (DeviceDiscovered().HandlerCount() != 0)
        {
            const DiscoveryEventArgs report{device, std::string(ManualAdapterName), DateTimeOffset::UtcNow()};
            DeviceDiscovered().Raise(this, report);
        }
        co_return device;
    }

    logger_.Log(LogLevel::Warning, "Failed to add device manually at {IP} \u2014 no port responded", address);
    co_return nullptr;
}

} // namespace orvik::discovery

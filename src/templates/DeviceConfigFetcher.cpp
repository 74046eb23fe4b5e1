#include "templates/DeviceConfigFetcher.h"

#include "access/comms/ConfigPortDetector.h"
#include "access/comms/XmlEndpointClient.h"
#include "records/models/QuorvexDevice.h"

#include <utility>

namespace orvik::templates
{

DefaultDeviceConfigFetcher::DefaultDeviceConfigFetcher(std::shared_ptr<const access::ConfigPortDetector> portDetector,
                                                       std::shared_ptr<const access::XmlEndpointClient> xmlClient)
    : portDetector_(std::move(portDetector)), xmlClient_(std::move(xmlClient))
{
}

boost::asio::awaitable<std::optional<DeviceConfigSnapshot>>
DefaultDeviceConfigFetcher::TryFetchAsync(const records::QuorvexDevice& device, runtime::CancellationToken token)
{
    // The record at one moment: discovery may change it while the pages are read.
    const records::QuorvexDeviceSnapshot values = device.Snapshot();
    if (!values.IPAddress)
        co_return std::nullopt;
    const boost::asio::ip::address address = *values.IPAddress;

    const std::optional<std::int32_t> port = co_await portDetector_->DetectConfigPortAsync(address, std::nullopt, token);
    if (!port)
        co_return std::nullopt;
    std::optional<records::DeviceInfo> info = co_await xmlClient_->GetDeviceInfoAsync(address, *port, token);
    if (!info)
        co_return std::nullopt;

    DeviceConfigSnapshot snapshot;
    snapshot.Family = values.Family;
    if (values.Family == records::DeviceFamily::TL)
    {
        // The record's count holds even when it is 0: the device said so when it was found.
        const std::int32_t count =
            values.Capabilities.Serial ? values.Capabilities.Serial->PortCount : info->NumberOfPorts;
        if (count > 0)
        {
            records::PortInfoList ports;
            ports.reserve(static_cast<std::size_t>(count));
            for (std::int32_t number = 1; number <= count; ++number)
            {
                std::optional<records::PortInfo> page =
                    co_await xmlClient_->GetPortInfoAsync(address, *port, number, token);
                if (page)
                    ports.push_back(std::move(*page));
            }
            snapshot.Ports = std::move(ports);
        }
    }
    else if (values.Family == records::DeviceFamily::KR)
    {
        snapshot.LineInfo = co_await xmlClient_->GetLineInfoAsync(address, *port, token);
    }
    snapshot.Info = std::move(*info);
    co_return snapshot;
}

} // namespace orvik::templates

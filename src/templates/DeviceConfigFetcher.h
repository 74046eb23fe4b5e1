#pragma once

#include "records/models/DeviceEnums.h"
#include "records/xml/DeviceInfo.h"
#include "records/xml/LineInfo.h"
#include "records/xml/PortInfo.h"
#include "service/runtime/Cancellation.h"

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace orvik::records
{
class QuorvexDevice;
} // namespace orvik::records

namespace orvik::access
{
class ConfigPortDetector;
class XmlEndpointClient;
} // namespace orvik::access

namespace orvik::templates
{

// One read of a device's configuration pages. Ports only for a TL device with ports to read
// (each keeps its own PortIndex, so a page that did not read leaves a visible gap); LineInfo
// only for a KR device whose line page read. Family is the record's at the time of the read.
struct DeviceConfigSnapshot
{
    records::DeviceInfo Info;
    std::optional<records::PortInfoList> Ports;
    records::DeviceFamily Family = records::DeviceFamily::KR;
    std::optional<records::LineInfo> LineInfo;

    friend bool operator==(const DeviceConfigSnapshot&, const DeviceConfigSnapshot&) = default;
};

// Reads a device's current configuration for the baseline keeper.
class IDeviceConfigFetcher
{
public:
    virtual ~IDeviceConfigFetcher() = default;

    // None when the configuration was not read (no address, no configuration port, no
    // information page). Whatever the collaborators throw passes through unchanged.
    virtual boost::asio::awaitable<std::optional<DeviceConfigSnapshot>>
    TryFetchAsync(const records::QuorvexDevice& device, runtime::CancellationToken token) = 0;
};

// Description (through the port detection), information page, then the TL port pages one by one
// or the KR line page: one request in flight at a time, so a device is never asked twice at once
// by one read. Keeps no state and logs nothing of its own; any number of reads may run at once.
class DefaultDeviceConfigFetcher final : public IDeviceConfigFetcher
{
public:
    DefaultDeviceConfigFetcher(std::shared_ptr<const access::ConfigPortDetector> portDetector,
                               std::shared_ptr<const access::XmlEndpointClient> xmlClient);

    boost::asio::awaitable<std::optional<DeviceConfigSnapshot>>
    TryFetchAsync(const records::QuorvexDevice& device, runtime::CancellationToken token) override;

private:
    std::shared_ptr<const access::ConfigPortDetector> portDetector_;
    std::shared_ptr<const access::XmlEndpointClient> xmlClient_;
};

} // namespace orvik::templates

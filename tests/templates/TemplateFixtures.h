// Device records for the template tests, read from the simulator's profiles through the real
// page parsers, so a fixture is exactly what a device of that profile reports.
#pragma once

#include "access/comms/XmlEndpointClient.h"
#include "records/xml/DeviceInfo.h"
#include "records/xml/LineInfo.h"
#include "records/xml/PortInfo.h"
#include "records/xml/XmlPage.h"
#include "service/time/DateTimeOffset.h"
#include "sim/DevicePages.h"
#include "sim/DeviceProfile.h"

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

namespace orvik::templates::fixtures
{

struct ProfileRecords
{
    records::DeviceInfo Info;
    std::optional<records::LineInfo> Lines;
    std::optional<records::PortInfoList> Ports;
};

// The records one device of `profile` reports at 127.0.9.1.
inline ProfileRecords RecordsOf(const std::string& profile)
{
    sim::DeviceState state = sim::LoadProfile(profile);
    const auto address = boost::asio::ip::make_address_v4("127.0.9.1");
    sim::AssignIdentity(state, address, sim::MacForAddress(address));
    ProfileRecords device;
    device.Info = access::XmlEndpointClient::ParseDeviceInfo(records::XmlPage::Load(sim::RenderDevInfo(state)));
    if (!state.Lines.empty())
        device.Lines = access::XmlEndpointClient::ParseLineInfo(records::XmlPage::Load(sim::RenderLineInfo(state)));
    if (!state.Ports.empty())
    {
        device.Ports.emplace();
        for (std::size_t n = 1; n <= state.Ports.size(); ++n)
            device.Ports->push_back(access::XmlEndpointClient::ParsePortInfo(
                records::XmlPage::Load(sim::RenderPortPage(state, n)), static_cast<std::int32_t>(n)));
    }
    return device;
}

// The one instant every test template is made at.
inline DateTimeOffset FixedNow()
{
    using namespace std::chrono;
    return DateTimeOffset(sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7});
}

inline constexpr std::string_view FixedNowText = "2026-03-04T05:06:07+00:00";
// As the service writes it: "+" is one of the characters its JSON escapes.
inline constexpr std::string_view FixedNowJson = "2026-03-04T05:06:07\\u002B00:00";

} // namespace orvik::templates::fixtures

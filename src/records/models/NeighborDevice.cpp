#include "records/models/NeighborDevice.h"

#include <ostream>

#include "records/models/RecordText.h"
#include "service/text/AsciiCase.h"

namespace orvik::records
{

std::string DiscoverySource::ToString() const
{
    return RecordText("DiscoverySource")
        .Add("ProtocolName", ProtocolName)
        .Add("FirstSeen", FirstSeen)
        .Add("LastSeen", LastSeen)
        .Add("Metadata", Metadata)
        .Finish();
}

std::ostream& operator<<(std::ostream& out, const DiscoverySource& source)
{
    return out << source.ToString();
}

void NeighborDevice::MergeSource(const DiscoverySource& source)
{
    std::lock_guard lock(mutex_);
    for (DiscoverySource& stored : values_.DiscoverySourcesList)
    {
        if (text::EqualsIgnoreAsciiCase(stored.ProtocolName, source.ProtocolName))
        {
            stored.LastSeen = source.LastSeen;
            return;
        }
    }
    values_.DiscoverySourcesList.push_back(source);
}

void NeighborDevice::AddService(std::string_view service)
{
    std::lock_guard lock(mutex_);
    for (const std::string& stored : values_.ServicesList)
    {
        if (text::EqualsIgnoreAsciiCase(stored, service))
            return;
    }
    values_.ServicesList.emplace_back(service);
}

} // namespace orvik::records

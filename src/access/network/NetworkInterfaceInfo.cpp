#include "access/network/NetworkInterfaceInfo.h"

#include <ostream>

#include <boost/container_hash/hash.hpp>

#include "service/json/IpAddressJson.h"

namespace orvik::access
{

namespace
{
const char* BooleanText(bool value)
{
    return value ? "True" : "False";
}
} // namespace

std::string NetworkInterfaceInfo::ToString() const
{
    std::string text = "NetworkInterfaceInfo { Name = ";
    text += Name;
    text += ", IPv4Address = ";
    text += json::IpAddressText(IPv4Address);
    text += ", SubnetMask = ";
    text += json::IpAddressText(SubnetMask);
    text += ", InterfaceIndex = ";
    text += std::to_string(InterfaceIndex);
    text += ", SupportsMulticast = ";
    text += BooleanText(SupportsMulticast);
    text += ", IsOperational = ";
    text += BooleanText(IsOperational);
    text += ", InterfaceType = ";
    text += records::ToText(InterfaceType);
    text += ", Description = ";
    text += Description;
    text += " }";
    return text;
}

std::ostream& operator<<(std::ostream& out, const NetworkInterfaceInfo& info)
{
    return out << info.ToString();
}

} // namespace orvik::access

std::size_t std::hash<orvik::access::NetworkInterfaceInfo>::operator()(
    const orvik::access::NetworkInterfaceInfo& info) const noexcept
{
    std::size_t seed = 0;
    boost::hash_combine(seed, info.Name);
    boost::hash_combine(seed, std::hash<boost::asio::ip::address>{}(info.IPv4Address));
    boost::hash_combine(seed, std::hash<boost::asio::ip::address>{}(info.SubnetMask));
    boost::hash_combine(seed, info.InterfaceIndex);
    boost::hash_combine(seed, info.SupportsMulticast);
    boost::hash_combine(seed, info.IsOperational);
    boost::hash_combine(seed, static_cast<std::int32_t>(info.InterfaceType));
    boost::hash_combine(seed, info.Description);
    return seed;
}

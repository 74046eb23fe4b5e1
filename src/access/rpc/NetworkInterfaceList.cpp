#include "access/rpc/NetworkInterfaceList.h"

#include "access/network/IPAddressUtilities.h"
#include "service/json/IpAddressJson.h"

namespace orvik::access
{

boost::json::array BuildNetworkInterfaceList(const INetworkProvider* provider)
{
    boost::json::array list;
    if (provider == nullptr)
        return list;
    for (const auto& entry : provider->GetNetworkInterfaces())
    {
        if (entry.IsOperational)
            list.push_back(BuildInterfaceNode(entry));
    }
    return list;
}

boost::json::object BuildInterfaceNode(const NetworkInterfaceInfo& info)
{
    boost::json::object node;
    node["name"] = info.Name;
    node["ip"] = json::IpAddressText(info.IPv4Address);
    node["subnetMask"] = json::IpAddressText(info.SubnetMask);
    const auto kind = IPAddressUtilities::ClassifyInterface(info);
    node["type"] = boost::json::string_view(kind.data(), kind.size());
    return node;
}

} // namespace orvik::access

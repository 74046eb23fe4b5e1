#include "access/network/HostInterfaces.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/runtime/Errors.h"

namespace orvik::access
{

namespace
{

namespace ip = boost::asio::ip;

// Missing from the C library's list of hardware types.
constexpr int ArpHardwareIp6Gre = 823;

struct Link
{
    std::string Name;
    unsigned Flags = 0;
    int Index = 0;
    std::optional<int> HardwareType;
    std::vector<std::pair<ip::address, ip::address>> Addresses;
};

// Address labels ("eth0:1") name the interface they belong to before the colon.
std::string LinkName(const char* label)
{
    std::string name(label);
    if (const auto colon = name.find(':'); colon != std::string::npos)
        name.resize(colon);
    return name;
}

ip::address Ipv4Of(const sockaddr* address)
{
    if (address == nullptr || address->sa_family != AF_INET)
        return ip::address_v4::any();
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return ip::address_v4(bytes);
}

std::string SysClassNet(const std::string& name)
{
    return "/sys/class/net/" + name;
}

// Read with one system call: the list is taken for every discovery search and every newly found
// device, and a stream's set-up (its locale and buffer) costs many times the read.
std::optional<int> ReadSysType(const std::string& name)
{
    const int fd = ::open((SysClassNet(name) + "/type").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char text[32];
    ssize_t length = 0;
    do
        length = ::read(fd, text, sizeof text);
    while (length < 0 && errno == EINTR);
    ::close(fd);
    if (length <= 0)
        return std::nullopt;
    const char* first = text;
    const char* const last = text + length;
    while (first != last && std::isspace(static_cast<unsigned char>(*first)) != 0)
        ++first;
    int type = 0;
    if (std::from_chars(first, last, type).ec != std::errc())
        return std::nullopt;
    return type;
}

bool Exists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

bool IsWireless(const std::string& name)
{
    return Exists(SysClassNet(name) + "/wireless") || Exists(SysClassNet(name) + "/phy80211");
}

NetworkInterfaceType TypeOf(const std::string& name, std::optional<int> hardwareType)
{
    const auto type = ReadSysType(name);
    const int arp = type ? *type : hardwareType.value_or(-1);
    switch (arp)
    {
    case ARPHRD_ETHER:
        return IsWireless(name) ? NetworkInterfaceType::Wireless80211 : NetworkInterfaceType::Ethernet;
    case ARPHRD_EETHER:
        return NetworkInterfaceType::Ethernet3Megabit;
    case ARPHRD_LOOPBACK:
        return NetworkInterfaceType::Loopback;
    case ARPHRD_PPP:
        return NetworkInterfaceType::Ppp;
    // Layer-3 tunnels and devices without a link layer (tun, WireGuard) are tunnels.
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ArpHardwareIp6Gre:
    case ARPHRD_NONE:
        return NetworkInterfaceType::Tunnel;
    case ARPHRD_SLIP:
    case ARPHRD_CSLIP:
    case ARPHRD_SLIP6:
    case ARPHRD_CSLIP6:
        return NetworkInterfaceType::Slip;
    case ARPHRD_ATM:
        return NetworkInterfaceType::Atm;
    case ARPHRD_IEEE1394:
        return NetworkInterfaceType::HighPerformanceSerialBus;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
        return NetworkInterfaceType::Wireless80211;
    case ARPHRD_FDDI:
        return NetworkInterfaceType::Fddi;
    case ARPHRD_IEEE802:
    case ARPHRD_IEEE802_TR:
        return NetworkInterfaceType::TokenRing;
    default:
        return NetworkInterfaceType::Unknown;
    }
}

// The driver's name ("e1000e", "veth", "tun"), which is what Linux knows of an adapter's
// description; the interface name when the driver tells none (the loopback interface).
std::string DescriptionOf(int querySocket, const std::string& name)
{
    if (querySocket >= 0 && name.size() < IFNAMSIZ)
    {
        ethtool_drvinfo info{};
        info.cmd = ETHTOOL_GDRVINFO;
        ifreq request{};
        std::memcpy(request.ifr_name, name.c_str(), name.size());
        request.ifr_data = reinterpret_cast<char*>(&info);
        if (::ioctl(querySocket, SIOCETHTOOL, &request) == 0)
        {
            const std::string driver(info.driver, ::strnlen(info.driver, sizeof info.driver));
            if (!driver.empty())
                return driver;
        }
    }
    return name;
}

} // namespace

std::vector<NetworkInterfaceInfo> ReadHostInterfaces()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        throw runtime::OrvikError("The network interfaces could not be listed: " +
                                  std::error_code(errno, std::generic_category()).message());
    std::vector<Link> links;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_name == nullptr)
            continue;
        const std::string name = LinkName(entry->ifa_name);
        auto link = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.Name == name; });
        if (link == links.end())
        {
            links.push_back(Link{name, entry->ifa_flags, 0, std::nullopt, {}});
            link = std::prev(links.end());
        }
        if (entry->ifa_addr == nullptr)
            continue;
        if (entry->ifa_addr->sa_family == AF_PACKET)
        {
            const auto* hardware = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            link->Flags = entry->ifa_flags;
            link->Index = hardware->sll_ifindex;
            link->HardwareType = hardware->sll_hatype;
        }
        else if (entry->ifa_addr->sa_family == AF_INET)
        {
            link->Addresses.emplace_back(Ipv4Of(entry->ifa_addr), Ipv4Of(entry->ifa_netmask));
        }
    }
    ::freeifaddrs(list);

    const int querySocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<NetworkInterfaceInfo> interfaces;
    for (const auto& link : links)
    {
        if ((link.Flags & IFF_UP) == 0 || link.Addresses.empty())
            continue;
        const int index = link.Index != 0 ? link.Index : static_cast<int>(::if_nametoindex(link.Name.c_str()));
        const auto type = TypeOf(link.Name, link.HardwareType);
        const std::string description = DescriptionOf(querySocket, link.Name);
        for (const auto& [address, mask] : link.Addresses)
        {
            interfaces.push_back(NetworkInterfaceInfo{link.Name, address, mask, index,
                                                      (link.Flags & IFF_MULTICAST) != 0, true, type, description});
        }
    }
    if (querySocket >= 0)
        ::close(querySocket);
    return interfaces;
}

} // namespace orvik::access

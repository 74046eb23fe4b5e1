#include "access/network/IPAddressUtilities.h"
#include "access/network/NetworkEnvironmentAnalyzer.h"
#include "access/network/NetworkInterfaceInfo.h"
#include "access/network/NetworkInterfaceInfoJson.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace orvik::access
{
namespace
{

using boost::asio::ip::address;
using boost::asio::ip::make_address;

NetworkInterfaceInfo Entry(std::string name, const char* ip, const char* mask,
                           NetworkInterfaceType type = NetworkInterfaceType::Ethernet, std::string description = "",
                           bool operational = true)
{
    return NetworkInterfaceInfo{std::move(name), make_address(ip), make_address(mask), 3, true, operational, type,
                                std::move(description)};
}

// ---- address arithmetic ---------------------------------------------------------------------

struct SubnetCase
{
    const char* name;
    const char* a;
    const char* b;
    const char* mask;
    bool same;
};

void PrintTo(const SubnetCase& c, std::ostream* os)
{
    *os << c.name;
}

class SameSubnetTest : public ::testing::TestWithParam<SubnetCase>
{
};

TEST_P(SameSubnetTest, ComparesBothAddressesUnderTheMask)
{
    const auto& c = GetParam();
    EXPECT_EQ(IPAddressUtilities::IsSameSubnet(make_address(c.a), make_address(c.b), make_address(c.mask)), c.same);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, SameSubnetTest,
    ::testing::Values(SubnetCase{"OneSlash24", "192.168.1.5", "192.168.1.200", "255.255.255.0", true},
                      SubnetCase{"Slash25SplitsThem", "192.168.1.5", "192.168.1.200", "255.255.255.128", false},
                      SubnetCase{"ZeroMaskJoinsAnyTwo", "10.0.0.1", "203.0.113.9", "0.0.0.0", true},
                      SubnetCase{"FullMaskOnlyTheSameAddress", "192.168.1.5", "192.168.1.6", "255.255.255.255", false},
                      SubnetCase{"Slash22AcrossAThirdOctet", "198.51.100.5", "198.51.103.250", "255.255.252.0",
                                 true}),
    [](const auto& info) { return std::string(info.param.name); });

struct BroadcastCase
{
    const char* name;
    const char* address;
    const char* mask;
    const char* broadcast;
};

void PrintTo(const BroadcastCase& c, std::ostream* os)
{
    *os << c.name;
}

class SubnetBroadcastTest : public ::testing::TestWithParam<BroadcastCase>
{
};

TEST_P(SubnetBroadcastTest, SetsEveryHostBit)
{
    const auto& c = GetParam();
    EXPECT_EQ(IPAddressUtilities::GetSubnetBroadcast(make_address(c.address), make_address(c.mask)),
              make_address(c.broadcast));
}

INSTANTIATE_TEST_SUITE_P(
    Masks, SubnetBroadcastTest,
    ::testing::Values(BroadcastCase{"Slash24", "192.168.1.5", "255.255.255.0", "192.168.1.255"},
                      BroadcastCase{"FullMaskIsTheAddressItself", "192.168.1.5", "255.255.255.255", "192.168.1.5"},
                      BroadcastCase{"ZeroMaskIsTheLimitedBroadcast", "192.168.1.5", "0.0.0.0", "255.255.255.255"},
                      BroadcastCase{"Slash22", "10.1.2.3", "255.255.252.0", "10.1.3.255"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IPAddressUtilities, TheFirstByteIsTheMostSignificant)
{
    EXPECT_EQ(IPAddressUtilities::ToUInt32(make_address("1.2.3.4")), 0x01020304u);
    EXPECT_EQ(IPAddressUtilities::FromUInt32(0x01020304u), make_address("1.2.3.4"));
    EXPECT_EQ(IPAddressUtilities::ToUInt32(make_address("255.0.0.1")), 0xFF000001u);
    EXPECT_EQ(IPAddressUtilities::FromUInt32(0xFFFFFFFFu), make_address("255.255.255.255"));
}

// ---- interface kinds ------------------------------------------------------------------------

struct KindCase
{
    const char* name;
    const char* interfaceName;
    const char* description;
    NetworkInterfaceType type;
    const char* kind;
};

void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClassifyInterfaceTest : public ::testing::TestWithParam<KindCase>
{
};

TEST_P(ClassifyInterfaceTest, NamesTheKind)
{
    const auto& c = GetParam();
    EXPECT_EQ(IPAddressUtilities::ClassifyInterface(Entry(c.interfaceName, "192.168.1.5", "255.255.255.0", c.type,
                                                          c.description)),
              c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, ClassifyInterfaceTest,
    ::testing::Values(
        KindCase{"WirelessTypeWhateverItsName", "eth0", "Intel Ethernet", NetworkInterfaceType::Wireless80211, "WiFi"},
        KindCase{"PointToPointWithoutKeywords", "ppp0", "modem link", NetworkInterfaceType::Ppp, "VPN"},
        KindCase{"TunnelType", "ipip0", "ipip", NetworkInterfaceType::Tunnel, "VPN"},
        KindCase{"EthernetNamedWiFiInAnyCase", "WI-FI 2", "Realtek USB", NetworkInterfaceType::Ethernet, "WiFi"},
        KindCase{"EthernetWithWlanInTheDescription", "eth1", "wlan stick", NetworkInterfaceType::Ethernet, "WiFi"},
        KindCase{"TapAdapterDescription", "Ethernet 3", "TAP-Windows Adapter V9", NetworkInterfaceType::Ethernet,
                 "VPN"},
        KindCase{"KeywordInsideALongerWord", "eth0", "tunable gigabit", NetworkInterfaceType::Ethernet, "VPN"},
        KindCase{"VpnKeywordWinsOverWiFiWords", "wlan-vpn", "", NetworkInterfaceType::Ethernet, "VPN"},
        KindCase{"LoopbackIsWired", "lo", "lo", NetworkInterfaceType::Loopback, "Wired"},
        KindCase{"PlainEthernetIsWired", "eth0", "e1000e", NetworkInterfaceType::Ethernet, "Wired"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- interface choice -----------------------------------------------------------------------

struct MatchCase
{
    const char* name;
    std::vector<NetworkInterfaceInfo> entries;
    const char* target;
    // Index of the expected entry, or -1 for none.
    int chosen;
};

void PrintTo(const MatchCase& c, std::ostream* os)
{
    *os << c.name;
}

class FindMatchingInterfaceTest : public ::testing::TestWithParam<MatchCase>
{
};

TEST_P(FindMatchingInterfaceTest, ChoosesTheBestOperationalEntryOnTheSubnet)
{
    const auto& c = GetParam();
    const auto chosen = IPAddressUtilities::FindMatchingInterface(c.entries, make_address(c.target));
    if (c.chosen < 0)
        EXPECT_EQ(chosen, std::nullopt);
    else
        EXPECT_EQ(chosen, c.entries.at(static_cast<std::size_t>(c.chosen)));
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, FindMatchingInterfaceTest,
    ::testing::Values(
        MatchCase{"WiredBeatsWiFiListedFirst",
                  {Entry("wlan0", "192.168.1.7", "255.255.255.0", NetworkInterfaceType::Wireless80211),
                   Entry("eth0", "192.168.1.5", "255.255.255.0")},
                  "192.168.1.20",
                  1},
        MatchCase{"FirstOfTwoWired",
                  {Entry("eth0", "192.168.1.5", "255.255.255.0"), Entry("eth1", "192.168.1.6", "255.255.255.0")},
                  "192.168.1.20",
                  0},
        MatchCase{"NoneOnTheSubnet",
                  {Entry("wlan0", "192.168.1.7", "255.255.255.0", NetworkInterfaceType::Wireless80211),
                   Entry("eth0", "192.168.1.5", "255.255.255.0")},
                  "10.0.0.9",
                  -1},
        MatchCase{"ANonOperationalWiredEntryIsNeverChosen",
                  {Entry("eth0", "192.168.1.5", "255.255.255.0", NetworkInterfaceType::Ethernet, "", false),
                   Entry("wlan0", "192.168.1.7", "255.255.255.0", NetworkInterfaceType::Wireless80211)},
                  "192.168.1.20",
                  1},
        MatchCase{"EachEntryUnderItsOwnMask",
                  {Entry("eth0", "192.168.1.5", "255.255.255.252"), Entry("eth1", "192.168.0.5", "255.255.0.0")},
                  "192.168.1.20",
                  1},
        MatchCase{"VpnOnlyWhenNothingElse",
                  {Entry("tun0", "192.168.1.9", "255.255.255.0", NetworkInterfaceType::Tunnel)},
                  "192.168.1.20",
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- network environment check --------------------------------------------------------------

const std::string NoRouteMessage =
    "No local network interface is on the same subnet as the target device (192.168.1.20). BOOTP broadcasts will not "
    "cross subnet boundaries. Firmware upgrade will likely fail.";

std::string VpnMessage(const std::string& name, const std::string& description)
{
    return "Target device appears to be reachable via VPN interface '" + name + "' (" + description +
           "). BOOTP/TFTP broadcasts will not cross VPN tunnels. Firmware upgrade will likely fail.";
}

std::string WiFiMessage(const std::string& name)
{
    return "Target device is reachable via WiFi interface '" + name +
           "'. Firmware upgrade uses BOOTP/TFTP UDP broadcasts which can drop on WiFi \u2014 a single dropped block "
           "now retries automatically (\u226416 s) and, if the device gets stuck in bootloader, QX Orvik will keep "
           "listening for it for 5 minutes after a failed upgrade so you can retry without rebooting the app. A wired "
           "Ethernet connection still gives the most reliable transfer.";
}

struct AnalyzeCase
{
    const char* name;
    std::vector<NetworkInterfaceInfo> entries;
    const char* mask;
    std::vector<NetworkEnvironmentWarning> warnings;
};

void PrintTo(const AnalyzeCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetworkEnvironmentTest : public ::testing::TestWithParam<AnalyzeCase>
{
};

TEST_P(NetworkEnvironmentTest, WarnsAboutTheWayToTheDevice)
{
    const auto& c = GetParam();
    EXPECT_EQ(NetworkEnvironmentAnalyzer::Analyze(c.entries, make_address("192.168.1.20"), make_address(c.mask)),
              c.warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, NetworkEnvironmentTest,
    ::testing::Values(
        AnalyzeCase{"AnEmptyListHasNoRoute", {}, "255.255.255.0", {{"NO_ROUTE", NoRouteMessage, "Error"}}},
        AnalyzeCase{"NothingOnTheSubnetUnderTheGivenMask",
                    {Entry("eth0", "192.168.2.5", "255.255.0.0")},
                    "255.255.255.0",
                    {{"NO_ROUTE", NoRouteMessage, "Error"}}},
        AnalyzeCase{"APlainWiredWayIsFine", {Entry("eth0", "192.168.1.5", "255.255.255.0")}, "255.255.255.0", {}},
        AnalyzeCase{"TheCallersMaskNotTheEntrysOwn",
                    {Entry("eth0", "192.168.1.5", "255.255.255.252")},
                    "255.255.255.0",
                    {}},
        AnalyzeCase{"AWirelessInterfaceWithVpnInItsDescriptionGivesBoth",
                    {Entry("wlan0", "192.168.1.7", "255.255.255.0", NetworkInterfaceType::Wireless80211,
                           "Contoso vpn wireless")},
                    "255.255.255.0",
                    {{"VPN", VpnMessage("wlan0", "Contoso vpn wireless"), "Error"},
                     {"WIFI", WiFiMessage("wlan0"), "Warning"}}},
        AnalyzeCase{"ANonOperationalEntryIsStillExamined",
                    {Entry("eth9", "192.168.1.9", "255.255.255.0", NetworkInterfaceType::Ethernet, "TAP adapter",
                           false)},
                    "255.255.255.0",
                    {{"VPN", VpnMessage("eth9", "TAP adapter"), "Error"}}},
        AnalyzeCase{"AVpnWithoutDescription",
                    {Entry("utun3", "192.168.1.9", "255.255.255.0", NetworkInterfaceType::Ethernet, "")},
                    "255.255.255.0",
                    {{"VPN", VpnMessage("utun3", ""), "Error"}}},
        AnalyzeCase{"TheTunnelTypeIsAVpn",
                    {Entry("gre1", "192.168.1.9", "255.255.255.0", NetworkInterfaceType::Tunnel, "ip_gre")},
                    "255.255.255.0",
                    {{"VPN", VpnMessage("gre1", "ip_gre"), "Error"}}},
        AnalyzeCase{"APointToPointLinkIsNoVpnHere",
                    {Entry("ppp0", "192.168.1.9", "255.255.255.0", NetworkInterfaceType::Ppp, "modem")},
                    "255.255.255.0",
                    {}},
        AnalyzeCase{"AnEthernetInterfaceNamedWiFiGivesNoWiFiWarning",
                    {Entry("Wi-Fi", "192.168.1.9", "255.255.255.0", NetworkInterfaceType::Ethernet, "usb")},
                    "255.255.255.0",
                    {}},
        AnalyzeCase{"KeywordsOfTheCheckAreMatchedIgnoringCase",
                    {Entry("eth0", "192.168.1.9", "255.255.255.0", NetworkInterfaceType::Ethernet,
                           "globalprotect virtual adapter")},
                    "255.255.255.0",
                    {{"VPN", VpnMessage("eth0", "globalprotect virtual adapter"), "Error"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- record forms ---------------------------------------------------------------------------

TEST(NetworkInterfaceInfo, TextAndJsonFormsListTheMembersInOrder)
{
    const auto entry = Entry("eth0", "192.168.1.5", "255.255.255.0", NetworkInterfaceType::Ethernet, "e1000e");
    EXPECT_EQ(entry.ToString(),
              "NetworkInterfaceInfo { Name = eth0, IPv4Address = 192.168.1.5, SubnetMask = 255.255.255.0, "
              "InterfaceIndex = 3, SupportsMulticast = True, IsOperational = True, InterfaceType = Ethernet, "
              "Description = e1000e }");
    EXPECT_EQ(json::ToJson(entry),
              R"({"name":"eth0","iPv4Address":"192.168.1.5","subnetMask":"255.255.255.0","interfaceIndex":3,)"
              R"("supportsMulticast":true,"isOperational":true,"interfaceType":6,"description":"e1000e"})");
    EXPECT_EQ(json::ReadJson<NetworkInterfaceInfo>(json::ToJson(entry)), entry);

    auto unnamed = entry;
    unnamed.InterfaceType = static_cast<NetworkInterfaceType>(53);
    unnamed.SupportsMulticast = false;
    EXPECT_NE(unnamed.ToString().find("SupportsMulticast = False, IsOperational = True, InterfaceType = 53,"),
              std::string::npos);
    EXPECT_NE(std::hash<NetworkInterfaceInfo>{}(unnamed), std::hash<NetworkInterfaceInfo>{}(entry));
}

TEST(NetworkEnvironmentWarning, TextFormListsTheMembersInOrder)
{
    const NetworkEnvironmentWarning warning{"VPN", "via tun0", "Error"};
    EXPECT_EQ(warning.ToString(), "NetworkEnvironmentWarning { Code = VPN, Message = via tun0, Severity = Error }");
}

} // namespace
} // namespace orvik::access

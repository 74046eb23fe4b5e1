#include "records/models/CgiCommandResult.h"
#include "records/models/DeviceEnums.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace orvik::records;

// Collects a table as (value, name) pairs in declaration order.
template <typename Table> std::vector<std::pair<std::int32_t, std::string_view>> Members(const Table& table)
{
    std::vector<std::pair<std::int32_t, std::string_view>> members;
    for (const auto& [member, name] : table)
        members.emplace_back(static_cast<std::int32_t>(member), name);
    return members;
}

using Expected = std::vector<std::pair<std::int32_t, std::string_view>>;

TEST(DeviceEnums, ValuesAndNamesInDeclarationOrder)
{
    EXPECT_EQ(Members(DeviceFamilyNames), (Expected{{0, "KR"}, {1, "TL"}, {2, "QX"}, {3, "NX"}}));
    EXPECT_EQ(Members(DeviceRoleNames), (Expected{{0, "Unknown"},
                                                  {1, "Industrial"},
                                                  {2, "Infrastructure"},
                                                  {3, "Security"},
                                                  {4, "Endpoint"},
                                                  {5, "SmartHome"}}));
    EXPECT_EQ(Members(DeviceStateNames),
              (Expected{{0, "Offline"}, {1, "Online"}, {2, "StuckInUpgrade"}, {3, "Assert"}}));
    EXPECT_EQ(Members(DeviceStatusNames), (Expected{{0, "Idle"}, {1, "Busy"}, {2, "Upgrading"}}));
    EXPECT_EQ(Members(IoProtocolNames), (Expected{{1, "AsciiTcp"}, {2, "ModbusTcp"}}));
    EXPECT_EQ(Members(ParityNames),
              (Expected{{1, "None"}, {2, "Odd"}, {3, "Even"}, {4, "Mark"}, {5, "Space"}}));
    EXPECT_EQ(Members(StopBitsNames), (Expected{{1, "One"}, {3, "OnePointFive"}, {2, "Two"}}));
    EXPECT_EQ(Members(FlowControlNames),
              (Expected{{1, "None"}, {2, "CtsRts"}, {3, "XonXoff"}, {4, "DtrDsr"}}));
    EXPECT_EQ(Members(DuplexModeNames), (Expected{{0, "None"},
                                                  {1, "FullDuplex"},
                                                  {2, "HalfDuplexAutoGating"},
                                                  {3, "TransmitOnly"},
                                                  {4, "ReceiveOnly"},
                                                  {5, "Disabled"}}));
    EXPECT_EQ(Members(NetworkProtocolNames),
              (Expected{{0, "RawTcp"}, {1, "TelnetServer"}, {2, "TelnetRfc2217Server"}}));
    EXPECT_EQ(
        Members(TunnellingModeNames),
        (Expected{{0, "Off"}, {1, "MasterOn"}, {2, "MasterDisconnected"}, {4, "SlaveOff"}, {5, "SlaveOn"}}));
    EXPECT_EQ(Members(CgiReturnCodeNames), (Expected{{0, "Success"},
                                                     {1, "Failed"},
                                                     {2, "Error"},
                                                     {3, "Offline"},
                                                     {4, "AccessDenied"},
                                                     {5, "ServiceUnavailable"}}));
}

TEST(DeviceEnums, TextIsTheMemberNameOrTheNumber)
{
    static_assert(ToName(StopBits::OnePointFive) == "OnePointFive");
    EXPECT_EQ(static_cast<std::int32_t>(StopBits::OnePointFive), 3);
    EXPECT_EQ(static_cast<std::int32_t>(StopBits::Two), 2);
    EXPECT_EQ(static_cast<std::int32_t>(TunnellingMode::SlaveOff), 4);
    EXPECT_EQ(ToText(CgiReturnCode::AccessDenied), "AccessDenied");
    EXPECT_EQ(ToText(DuplexMode::HalfDuplexAutoGating), "HalfDuplexAutoGating");
    EXPECT_EQ(ToText(DeviceFamily::KR), "KR");
    EXPECT_EQ(ToName(static_cast<TunnellingMode>(3)), "");
    EXPECT_EQ(ToText(static_cast<TunnellingMode>(3)), "3");
    EXPECT_EQ(ToText(static_cast<IoProtocol>(0)), "0");
    EXPECT_EQ(ToText(static_cast<Parity>(-7)), "-7");
}

TEST(DeviceEnums, ParsingByName)
{
    EXPECT_EQ(TryParseName<Parity>("Even", false), Parity::Even);
    EXPECT_EQ(TryParseName<Parity>("even", false), std::nullopt);
    EXPECT_EQ(TryParseName<Parity>("even", true), Parity::Even);
    EXPECT_EQ(TryParseName<StopBits>("ONEPOINTFIVE", true), StopBits::OnePointFive);
    EXPECT_EQ(TryParseName<TunnellingMode>("SlaveOff", false), TunnellingMode::SlaveOff);
    EXPECT_EQ(TryParseName<FlowControl>("3", true), std::nullopt);
    EXPECT_EQ(TryParseName<FlowControl>("", true), std::nullopt);
    EXPECT_EQ(TryParseName<FlowControl>("Xon", true), std::nullopt);
    EXPECT_EQ(TryParseName<DuplexMode>(" None", true), std::nullopt);
}

TEST(CgiCommandResult, EqualityComparesCodeAndMessageExactly)
{
    const CgiCommandResult busy{CgiReturnCode::ServiceUnavailable, "Upgrade in progress"};
    EXPECT_EQ(busy, (CgiCommandResult{CgiReturnCode::ServiceUnavailable, "Upgrade in progress"}));
    EXPECT_NE(busy, (CgiCommandResult{CgiReturnCode::ServiceUnavailable, "upgrade in progress"}));
    EXPECT_NE(busy, (CgiCommandResult{CgiReturnCode::Failed, "Upgrade in progress"}));
    EXPECT_EQ((CgiCommandResult{CgiReturnCode::Success, std::nullopt}),
              (CgiCommandResult{CgiReturnCode::Success, std::nullopt}));
    EXPECT_NE((CgiCommandResult{CgiReturnCode::Success, std::nullopt}),
              (CgiCommandResult{CgiReturnCode::Success, ""}));
    EXPECT_EQ(busy.ToString(),
              "CgiCommandResult { Code = ServiceUnavailable, DeviceMessage = Upgrade in progress }");
    EXPECT_EQ((CgiCommandResult{static_cast<CgiReturnCode>(9), std::nullopt}).ToString(),
              "CgiCommandResult { Code = 9, DeviceMessage =  }");
}

} // namespace

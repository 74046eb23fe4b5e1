#include "records/models/DeviceCapabilities.h"
#include "records/models/DeviceCapabilitiesJson.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace
{

using namespace orvik::records;
using orvik::json::ToJson;

constexpr const char* NoCapabilities = R"({"io":null,"serial":null,"switch":null,"firmwareUpgrade":null,)"
                                       R"("reboot":null,"locate":null,"webConfig":null})";

TEST(DeviceCapabilitiesJson, ANewSetHasEveryCapabilityAbsent)
{
    EXPECT_EQ(ToJson(DeviceCapabilities{}), NoCapabilities);
}

TEST(DeviceCapabilitiesJson, AnIoModuleIsWrittenAsItsCapabilitiesExampleShows)
{
    IOCapability io;
    io.DigitalInputCount = 8;
    io.DigitalOutputCount = 8;
    io.TotalIOLines = 16;
    io.Protocol = IoProtocol::AsciiTcp;
    io.ProtocolTcpPort = 9500;
    DeviceCapabilities capabilities;
    capabilities.IO = std::make_shared<const IOCapability>(io);
    capabilities.FirmwareUpgrade = std::make_shared<const FirmwareUpgradeCapability>();
    capabilities.Reboot = std::make_shared<const RebootCapability>();
    capabilities.Locate = std::make_shared<const LocateCapability>();
    capabilities.WebConfig = std::make_shared<const WebConfigCapability>();

    EXPECT_EQ(ToJson(capabilities),
              R"({"io":{"digitalInputCount":8,"digitalOutputCount":8,"analogInputCount":0,"analogOutputCount":0,)"
              R"("temperatureInputCount":0,"totalIOLines":16,"protocol":1,"protocolTcpPort":9500,"config":null},)"
              R"("serial":null,"switch":null,"firmwareUpgrade":{"method":"bootp-tftp"},"reboot":{"method":"cgi"},)"
              R"("locate":{"method":"buzzer"},"webConfig":{"port":80}})");
}

TEST(DeviceCapabilitiesJson, CapabilitiesBuiltWithoutValuesHaveTheirDefaults)
{
    EXPECT_EQ(ToJson(IOCapability{}),
              R"({"digitalInputCount":0,"digitalOutputCount":0,"analogInputCount":0,"analogOutputCount":0,)"
              R"("temperatureInputCount":0,"totalIOLines":0,"protocol":0,"protocolTcpPort":0,"config":null})");
    EXPECT_EQ(ToJson(SerialCapability{}), R"({"portCount":0,"ports":[]})");
    EXPECT_EQ(ToJson(SwitchCapability{}), R"({"portCount":0})");
    EXPECT_EQ(ToJson(FirmwareUpgradeCapability{}), R"({"method":"bootp-tftp"})");
    EXPECT_EQ(ToJson(RebootCapability{}), R"({"method":"cgi"})");
    EXPECT_EQ(ToJson(LocateCapability{}), R"({"method":"buzzer"})");
    EXPECT_EQ(ToJson(WebConfigCapability{}), R"({"port":80})");

    SerialCapability withoutList;
    withoutList.Ports = nullptr;
    EXPECT_EQ(ToJson(withoutList), R"({"portCount":0,"ports":null})");
    EXPECT_EQ(ToJson(LocateCapability{std::nullopt}), R"({"method":null})");
}

TEST(DeviceCapabilitiesJson, LineDefaultsAndPortsAreWrittenInTheirOwnForms)
{
    IOCapability io;
    io.Config = IoLinesConfig{"0000", "FFFF", std::nullopt, "3", "1"};
    EXPECT_EQ(ToJson(io.Config), R"({"powerOnValues":"0000","safeValues":"FFFF","eStopValues":null,)"
                                 R"("eStopLine":"3","eStopDirection":"1"})");

    PortInfo port;
    port.PortIndex = 2;
    port.Parity = Parity::Even;
    SerialCapability serial;
    serial.PortCount = 2;
    serial.Ports = std::make_shared<const PortInfoList>(PortInfoList{port});
    const std::string json = ToJson(serial);
    EXPECT_TRUE(json.starts_with(R"({"portCount":2,"ports":[{"portIndex":2,"baudRate":0,"dataBits":0,"parity":3,)"))
        << json;
}

TEST(DeviceCapabilities, ACopyWithNewCountsKeepsEverythingElseAndLeavesTheOriginal)
{
    IOCapability original;
    original.DigitalInputCount = 4;
    original.TotalIOLines = 8;
    original.Protocol = IoProtocol::ModbusTcp;
    original.ProtocolTcpPort = 502;
    original.Config = IoLinesConfig{"1", std::nullopt, std::nullopt, std::nullopt, std::nullopt};

    IOCapability copy = original;
    copy.DigitalInputCount = 16;
    copy.DigitalOutputCount = 2;

    EXPECT_EQ(original.DigitalInputCount, 4);
    EXPECT_EQ(original.DigitalOutputCount, 0);
    EXPECT_EQ(copy.TotalIOLines, 8);
    EXPECT_EQ(copy.Protocol, IoProtocol::ModbusTcp);
    EXPECT_EQ(copy.ProtocolTcpPort, 502);
    EXPECT_EQ(copy.Config, original.Config);
    EXPECT_NE(copy, original);
}

TEST(DeviceCapabilities, EqualityComparesValuesButListsByIdentity)
{
    IOCapability a;
    a.DigitalInputCount = 8;
    a.Protocol = IoProtocol::AsciiTcp;
    IOCapability b = a;
    EXPECT_EQ(a, b);
    b.Config = IoLinesConfig{};
    EXPECT_NE(a, b); // an empty configuration is not no configuration
    a.Config = IoLinesConfig{};
    EXPECT_EQ(a, b); // configurations compare by value

    SerialCapability first;
    first.PortCount = 2;
    SerialCapability second;
    second.PortCount = 2;
    EXPECT_NE(first, second); // two empty lists, but not the same list
    second.Ports = first.Ports;
    EXPECT_EQ(first, second);

    EXPECT_EQ(WebConfigCapability{}, WebConfigCapability{80});
    EXPECT_NE(WebConfigCapability{}, WebConfigCapability{8080});
}

TEST(DeviceCapabilities, TextFormsNameTheRecordAndItsMembers)
{
    IOCapability io;
    io.Protocol = IoProtocol::ModbusTcp;
    io.Config = IoLinesConfig{"00", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(io.ToString(), "IOCapability { DigitalInputCount = 0, DigitalOutputCount = 0, AnalogInputCount = 0, "
                             "AnalogOutputCount = 0, TemperatureInputCount = 0, TotalIOLines = 0, Protocol = "
                             "ModbusTcp, ProtocolTcpPort = 0, Config = IoLinesConfig { PowerOnValues = 00, "
                             "SafeValues = , EStopValues = , EStopLine = , EStopDirection =  } }");
    EXPECT_NE(IOCapability{}.ToString().find("Protocol = 0,"), std::string::npos); // no member 0
    EXPECT_EQ(SerialCapability{}.ToString(), "SerialCapability { PortCount = 0, Ports = [] }");
    EXPECT_EQ(LocateCapability{}.ToString(), "LocateCapability { Method = buzzer }");
}

} // namespace

#include "records/xml/DeviceDescription.h"
#include "records/xml/DeviceInfoJson.h"
#include "records/xml/LineInfoJson.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace
{

using namespace orvik::records;
using orvik::json::ToJson;

// A record as the page reader builds it from a page that holds none of the sub-record elements.
DeviceInfo InfoWithEmptySubRecords()
{
    DeviceInfo info;
    info.Dcon = DconConfig{};
    info.Modbus = ModbusConfig{};
    info.IoLines = IoLinesConfig{};
    info.Security = SecurityConfig{};
    return info;
}

constexpr const char* EmptyInfoHead =
    R"({"deviceModel":null,"deviceModelVariant":null,"firmwareVersion":null,"firmwareType":null,)"
    R"("mcuClass":"Unknown","mcuMetadata":null,"firmwareDate":null,"macAddress":null,"upTime":null,"va":null,)"
    R"("vb":null,"v5":null,"v3V3":null,"tc":null,"deviceName":null,"location":null,"currentIPAddress":null,)"
    R"("isDhcp":false,"subnet":null,"gatewayAddress":null,"dns":null,"webServerPort":0,"checkConnectivity":false,)"
    R"("currentProtocolString":null,"noOfDigitalOutputLines":0,"noOfDigitalInputLines":0,"noOfCurrentConnections":0,)"
    R"("listOfCurrentConnections":null,)";

TEST(DeviceInfoJson, SubRecordsWithoutValuesAreObjectsNotNull)
{
    EXPECT_EQ(ToJson(InfoWithEmptySubRecords()),
              std::string(EmptyInfoHead) +
                  R"("dcon":{"address":0,"tcpPort":0,"maxConnections":0,"maxConnectionsPerDevice":0,"idleTimeout":0,)"
                  R"("counterUpdateDirection":0,"checksum":0,"inputActiveState":0,"outputActiveState":0,)"
                  R"("gatewayBaudRate":0,"gatewayTimeout":0},)"
                  R"("modbus":{"address":0,"tcpPort":0,"maxConnections":0,"maxConnectionsPerDevice":0,)"
                  R"("idleTimeout":0,"connectionPolicy":0,"messageTimeout":0,"baudRate":0,"commandTimeout":0,)"
                  R"("watchdogEnabled":0,"watchdogTimeout":0,"dataFormat":0},)"
                  R"("ioLines":{"powerOnValues":null,"safeValues":null,"eStopValues":null,"eStopLine":null,)"
                  R"("eStopDirection":null},)"
                  R"("security":{"adminUserName":null,"adminPassword":null,"adminMacFilterEnabled":false,)"
                  R"("adminMacAddresses":[],"userName":null,"userPassword":null,"userMacFilterEnabled":false,)"
                  R"("userMacAddresses":[],"challenge":0,"reset":0},"numberOfPorts":0})");
    EXPECT_EQ(ToJson(DeviceInfo{}),
              std::string(EmptyInfoHead) + R"("dcon":null,"modbus":null,"ioLines":null,"security":null,"numberOfPorts":0})");
}

TEST(DeviceInfoJson, PasswordsStayInMemoryButAreNeverWrittenOrShown)
{
    SecurityConfig security;
    security.AdminUserName = "admin";
    security.AdminPassword = SecretText("s3cret-admin");
    security.UserName = "op";
    security.UserPassword = SecretText("s3cret-user");
    security.AdminMacAddresses = std::make_shared<const MacTextList>(MacTextList{"02", "1A"});
    DeviceInfo info = InfoWithEmptySubRecords();
    info.Security = security;

    EXPECT_EQ(security.AdminPassword.Reveal(), "s3cret-admin");
    EXPECT_EQ(security.UserPassword.Reveal(), "s3cret-user");
    EXPECT_EQ(ToJson(security),
              R"({"adminUserName":"admin","adminPassword":null,"adminMacFilterEnabled":false,)"
              R"("adminMacAddresses":["02","1A"],"userName":"op","userPassword":null,"userMacFilterEnabled":false,)"
              R"("userMacAddresses":[],"challenge":0,"reset":0})");

    for (const std::string& text : {ToJson(info), info.ToString(), security.ToString()})
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(security.ToString(),
              "SecurityConfig { AdminUserName = admin, AdminPassword = ***, AdminMacFilterEnabled = false, "
              "AdminMacAddresses = [02, 1A], UserName = op, UserPassword = ***, UserMacFilterEnabled = false, "
              "UserMacAddresses = [], Challenge = 0, Reset = 0 }");
    EXPECT_EQ(SecurityConfig{}.ToString().find("***"), std::string::npos); // no secret, nothing masked
}

TEST(DeviceInfo, EqualityIsMemberWiseWithListsByIdentity)
{
    EXPECT_EQ(InfoWithEmptySubRecords(), InfoWithEmptySubRecords()); // the shared empty MAC lists
    EXPECT_NE(InfoWithEmptySubRecords(), DeviceInfo{});

    SecurityConfig a;
    a.UserMacAddresses = std::make_shared<const MacTextList>(MacTextList{"AA"});
    SecurityConfig b = a;
    EXPECT_EQ(a, b);
    b.UserMacAddresses = std::make_shared<const MacTextList>(MacTextList{"AA"});
    EXPECT_NE(a, b);
    b = a;
    b.AdminPassword = SecretText("x");
    EXPECT_NE(a, b);
}

TEST(LineInfoJson, LinesAreWrittenInOrderWithTheirOptionalValues)
{
    LineInfo empty;
    EXPECT_EQ(ToJson(empty),
              R"({"digitalInputCount":0,"digitalOutputCount":0,"analogInputCount":0,"analogOutputCount":0,"lines":[],)"
              R"("va":null,"vb":null,"v5":null,"v3V3":null,"tc":null,"noOfCurrentConnections":0,)"
              R"("listOfCurrentConnections":null})");

    const IOLineMetadata analog{"AI-1", "analogInput", "mA", 1.5, true, 15, std::nullopt};
    const IOLineMetadata digital{"", "digitalOutput", std::nullopt, std::nullopt, false, std::nullopt, 3};
    EXPECT_EQ(ToJson(analog), R"({"name":"AI-1","lineType":"analogInput","unit":"mA","initialValue":1.5,)"
                              R"("enabled":true,"sensorCode":15,"wireType":null})");
    EXPECT_EQ(ToJson(digital), R"({"name":"","lineType":"digitalOutput","unit":null,"initialValue":null,)"
                               R"("enabled":false,"sensorCode":null,"wireType":3})");
    const IOLineMetadata tiny{"x", "analogInput", std::nullopt, 2e-7, true, std::nullopt, std::nullopt};
    EXPECT_NE(ToJson(tiny).find(R"("initialValue":2E-07,)"), std::string::npos) << ToJson(tiny);
    EXPECT_EQ(analog.ToString(), "IOLineMetadata { Name = AI-1, LineType = analogInput, Unit = mA, InitialValue = 1.5, "
                                 "Enabled = true, SensorCode = 15, WireType =  }");

    LineInfo withLines;
    withLines.AnalogInputCount = 1;
    withLines.Lines = std::make_shared<const IOLineList>(IOLineList{analog});
    withLines.ListOfCurrentConnections = "192.168.1.5:50000|";
    EXPECT_NE(withLines, LineInfo{});
    EXPECT_TRUE(ToJson(withLines).find(R"("lines":[{"name":"AI-1",)") != std::string::npos);
}

TEST(PortInfoJson, EnumsAreWrittenAsTheDeviceCodesWhateverTheyAre)
{
    EXPECT_EQ(ToJson(PortInfo{}),
              R"({"portIndex":0,"baudRate":0,"dataBits":0,"parity":0,"stopBits":0,"flowControl":0,"duplexMode":0,)"
              R"("networkProtocol":0,"networkPortNumber":0,"connectionIdleTimeout":0,"tunnelMode":0,)"
              R"("connectedIp":null,"tunnelDeviceIp":null,"isConnected":false,"portMode":0,)"
              R"("overrideAppSettings":false,"fifoEnabled":false,"remoteTunnelIp":null,"remoteTunnelPort":0})");

    PortInfo port;
    port.PortIndex = 3;
    port.BaudRate = 115200;
    port.DataBits = 8;
    port.Parity = static_cast<Parity>(6);
    port.StopBits = StopBits::OnePointFive;
    port.FlowControl = FlowControl::CtsRts;
    port.DuplexMode = DuplexMode::HalfDuplexAutoGating;
    port.NetworkProtocol = NetworkProtocol::TelnetRfc2217Server;
    port.NetworkPortNumber = 10001;
    port.TunnelMode = TunnellingMode::SlaveOff;
    port.ConnectedIp = "0.0.0.0";
    port.IsConnected = true;
    port.RemoteTunnelIp = "192.168.0.7";
    EXPECT_EQ(ToJson(port),
              R"({"portIndex":3,"baudRate":115200,"dataBits":8,"parity":6,"stopBits":3,"flowControl":2,)"
              R"("duplexMode":2,"networkProtocol":2,"networkPortNumber":10001,"connectionIdleTimeout":0,)"
              R"("tunnelMode":4,"connectedIp":"0.0.0.0","tunnelDeviceIp":null,"isConnected":true,"portMode":0,)"
              R"("overrideAppSettings":false,"fifoEnabled":false,"remoteTunnelIp":"192.168.0.7","remoteTunnelPort":0})");
    EXPECT_TRUE(port.ToString().starts_with("PortInfo { PortIndex = 3, BaudRate = 115200, DataBits = 8, Parity = 6, "
                                            "StopBits = OnePointFive, FlowControl = CtsRts,"))
        << port.ToString();
}

TEST(DeviceDescription, ComparesMemberWiseAndShowsItsMembers)
{
    DeviceDescription a;
    a.ModelNumber = "KR-131";
    a.McuClass = McuClass::Stellaris;
    a.McuMetadata = McuMetadata{"A1", std::nullopt, 256, std::nullopt, nullptr};
    DeviceDescription b = a;
    EXPECT_EQ(a, b);
    b.McuMetadata->FlashKb = 512;
    EXPECT_NE(a, b);
    b = a;
    b.DeviceName = "";
    EXPECT_NE(a, b); // an empty name is not no name

    const std::string text = a.ToString();
    EXPECT_TRUE(text.starts_with("DeviceDescription { IconUrl = , DeviceName = , MacAddress = , Manufacturer = , "
                                 "ModelNumber = KR-131,"))
        << text;
    EXPECT_NE(text.find("McuClass = Stellaris, McuMetadata = McuMetadata { McuId0 = A1, McuId1 = , FlashKb = 256, "
                        "SramKb = , ExtraAttributes =  }"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("UpgradeLink =  }")) << text;
}

} // namespace

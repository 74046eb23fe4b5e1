// The device XML client against simulated devices on loopback: whole records from each family's
// pages, every kind of failure as null with exactly one Debug line, and the caller's
// cancellation coming back.
#include "access/comms/HttpStatusError.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "service/logging/Logger.h"
#include "service/runtime/Cancellation.h"
#include "service/runtime/Errors.h"
#include "service/runtime/IoRuntime.h"
#include "sim/DeviceSimulator.h"
#include "support/CapturingLogSink.h"
#include "support/TestNames.h"

#include <future>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::access
{
namespace
{

namespace asio = boost::asio;
using namespace std::chrono_literals;
using records::DeviceDescription;
using records::DeviceInfo;
using records::IOLineMetadata;
using records::LineInfo;
using records::PortInfo;
using Texts = std::vector<std::string>;

constexpr const char* SimMac = "02:1A:2B:3C:4D:5E";
constexpr auto XmlDeadline = 30s;

// The four reads, so that one table covers them all.
enum class Read
{
    Description,
    DevInfo,
    LineInfo,
    Port1,
};

std::string ReadName(Read read)
{
    switch (read)
    {
    case Read::Description:
        return "description";
    case Read::DevInfo:
        return "devinfo";
    case Read::LineInfo:
        return "lineinfo";
    case Read::Port1:
        return "port_page";
    }
    return "unknown";
}

void PrintTo(Read read, std::ostream* out)
{
    *out << ReadName(read);
}

std::string PagePath(Read read)
{
    switch (read)
    {
    case Read::Description:
        return "/description.xml";
    case Read::DevInfo:
        return "/devinfo.xml";
    case Read::LineInfo:
        return "/lineinfo.xml";
    case Read::Port1:
        return "/p1";
    }
    return "/";
}

// The device that serves the page: line pages come from I/O modules, port pages from servers.
std::string ProfileFor(Read read)
{
    return read == Read::LineInfo ? "kr-726" : "tl-226";
}

std::string ExpectedMessage(Read read, const sim::SimulatedDevice& device)
{
    const std::string where = device.AddressText() + ":" + std::to_string(device.Port());
    switch (read)
    {
    case Read::Description:
        return "Failed to retrieve description.xml from " + where;
    case Read::DevInfo:
        return "Failed to retrieve devinfo.xml from " + where;
    case Read::LineInfo:
        return "Failed to retrieve lineinfo.xml from " + where;
    case Read::Port1:
        return "Failed to retrieve port info p1 from " + where;
    }
    return {};
}

std::string EventName(Read read)
{
    switch (read)
    {
    case Read::Description:
        return "LogDescriptionFetchFailed";
    case Read::DevInfo:
        return "LogDevInfoFetchFailed";
    case Read::LineInfo:
        return "LogLineInfoFetchFailed";
    case Read::Port1:
        return "LogPortInfoFetchFailed";
    }
    return {};
}

// Whether the read gave a record.
asio::awaitable<bool> ReadAsync(const XmlEndpointClient& client, Read read, asio::ip::address address,
                                std::int32_t port, runtime::CancellationToken token)
{
    switch (read)
    {
    case Read::Description:
        co_return (co_await client.GetDescriptionAsync(address, port, token)).has_value();
    case Read::DevInfo:
        co_return (co_await client.GetDeviceInfoAsync(address, port, token)).has_value();
    case Read::LineInfo:
        co_return (co_await client.GetLineInfoAsync(address, port, token)).has_value();
    case Read::Port1:
        co_return (co_await client.GetPortInfoAsync(address, port, 1, token)).has_value();
    }
    co_return false;
}

class XmlEndpointClientTest : public testing::Test
{
protected:
    XmlEndpointClientTest()
    {
        loggers_.SetSink(sink_);
        runtime_.Start();
    }

    ~XmlEndpointClientTest() override
    {
        runtime_.Stop();
        runtime_.Join();
    }

    template <class T> std::future<T> Start(asio::awaitable<T> operation)
    {
        return asio::co_spawn(runtime_.Executor(), std::move(operation), asio::use_future);
    }

    template <class T> T Run(asio::awaitable<T> operation)
    {
        auto future = Start(std::move(operation));
        if (future.wait_for(XmlDeadline) != std::future_status::ready)
            throw std::runtime_error("the read did not end within the test's deadline");
        return future.get();
    }

    sim::SimulatedDevice& Device(const std::string& profile)
    {
        sim::DeviceOptions options(profile, {0});
        options.MacAddress = SimMac;
        return simulator_.Add(options);
    }

    static asio::ip::address Address(const sim::SimulatedDevice& device) { return device.Address(); }

    std::vector<logging::LogEntry> Logged() const { return sink_->Entries(); }

    sim::DeviceSimulator simulator_;
    runtime::IoRuntime runtime_{2};
    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
    std::shared_ptr<INetworkProvider> network_ = std::make_shared<DefaultNetworkProvider>();
    XmlEndpointClient client_{network_, loggers_};
};

// Records hold their lists by identity; the lists are compared by content, then shared, so that
// the whole record can be compared member by member.
void ShareLists(const records::SecurityConfig& actual, records::SecurityConfig& expected)
{
    EXPECT_EQ(*actual.AdminMacAddresses, *expected.AdminMacAddresses) << "administrator MAC pieces";
    EXPECT_EQ(*actual.UserMacAddresses, *expected.UserMacAddresses) << "user MAC list";
    expected.AdminMacAddresses = actual.AdminMacAddresses;
    expected.UserMacAddresses = actual.UserMacAddresses;
}

records::McuMetadata Chip(std::string id0, std::optional<std::string> id1, int flash, int sram)
{
    return records::McuMetadata{std::move(id0), std::move(id1), flash, sram, nullptr};
}

IOLineMetadata MetadataLine(std::string name, std::string type, std::optional<std::string> unit, std::optional<double> value,
                    bool enabled, std::optional<int> sensorCode = std::nullopt)
{
    return IOLineMetadata{std::move(name), std::move(type), std::move(unit), value, enabled, sensorCode, std::nullopt};
}

// ---- whole records from each family -------------------------------------------------------------

TEST_F(XmlEndpointClientTest, AnIoModulesDescriptionGivesTheWholeRecord)
{
    auto& device = Device("kr-726");
    const auto description = Run(client_.GetDescriptionAsync(Address(device), device.Port(), {}));
    ASSERT_TRUE(description);

    DeviceDescription expected;
    expected.IconUrl = "/images/icon48.png";
    expected.DeviceName = "KR-726 Pump Station";
    expected.MacAddress = SimMac;
    expected.Manufacturer = "Quorvex";
    expected.ModelNumber = "KR-726";
    expected.Model = "KR-726 - 4 Relay + 8 Digital In";
    expected.UniqueDeviceName = "uuid:5155eb7e-0000-1000-8000-021a2b3c4d5e";
    expected.DeviceUrl = "http://" + device.AddressText();
    expected.FirmwareVersion = "3.4";
    expected.FirmwareType = "Tiva";
    expected.McuClass = records::McuClass::Tiva;
    expected.McuMetadata = Chip("0x10050000", "0x00FF0042", 256, 32);
    expected.HardwareId = "KR726-HW-B2";
    expected.StaticIPAddress = device.AddressText();
    expected.NetworkMask = "255.0.0.0";
    expected.GatewayAddress = "0.0.0.0";
    expected.IsDhcp = false;
    expected.NoOfIOLines = 12;
    expected.NoOfDigitalInputLines = 8;
    expected.NoOfDigitalOutputLines = 4;
    expected.CurrentNetworkIOProtocol = 1;
    expected.CurrentNetworkIOProtocolTcpPort = 9500;
    expected.UpgradeLink = "/upgrade.htm";
    EXPECT_EQ(*description, expected);
    EXPECT_THAT(Logged(), testing::IsEmpty());
    EXPECT_EQ(device.Requests().Targets(), Texts{"/description.xml"});
}

TEST_F(XmlEndpointClientTest, AnIoModulesInformationPageGivesTheWholeRecord)
{
    auto& device = Device("kr-726");
    const auto info = Run(client_.GetDeviceInfoAsync(Address(device), device.Port(), {}));
    ASSERT_TRUE(info && info->Security);

    DeviceInfo expected;
    expected.DeviceModel = "KR-726";
    expected.DeviceModelVariant = "B";
    expected.FirmwareVersion = "3.4";
    expected.FirmwareType = "Tiva";
    expected.McuClass = records::McuClass::Tiva;
    expected.McuMetadata = Chip("0x10050000", "0x00FF0042", 256, 32);
    expected.FirmwareDate = "2024-03-18";
    expected.MacAddress = SimMac;
    expected.UpTime = "0 days 01:12:45";
    expected.VA = "24.1";
    expected.VB = "0.0";
    expected.V5 = "5.02";
    expected.V3V3 = "3.31";
    expected.Tc = "38.5";
    expected.DeviceName = "KR-726 Pump Station";
    expected.Location = "Hall 2";
    expected.CurrentIPAddress = device.AddressText();
    expected.IsDhcp = false;
    expected.Subnet = "255.0.0.0";
    expected.GatewayAddress = "0.0.0.0";
    expected.Dns = "0.0.0.0";
    expected.WebServerPort = 80;
    expected.CheckConnectivity = true;
    expected.CurrentProtocolString = "ASCII";
    expected.NoOfDigitalOutputLines = 4;
    expected.NoOfDigitalInputLines = 8;
    expected.NoOfCurrentConnections = 1;
    expected.ListOfCurrentConnections = "192.168.1.50:50123";
    expected.Dcon = records::DconConfig{1, 9500, 8, 2, 0, 24, 1, 0, 0, 6, 200};
    expected.Modbus = records::ModbusConfig{1, 502, 8, 2, 0, 0, 1000, 6, 200, 0, 0, 0};
    expected.IoLines = records::IoLinesConfig{"0000", "0000", "0000", "0", "0"};
    records::SecurityConfig security;
    security.AdminUserName = "admin";
    security.AdminPassword = records::SecretText("sim-admin-pw");
    security.UserName = "user";
    security.UserPassword = records::SecretText("sim-user-pw");
    ShareLists(*info->Security, security);
    expected.Security = security;
    expected.NumberOfPorts = 0;
    EXPECT_EQ(*info, expected);
}

TEST_F(XmlEndpointClientTest, AnIoModulesLinePageGivesEveryLine)
{
    auto& device = Device("kr-726");
    const auto info = Run(client_.GetLineInfoAsync(Address(device), device.Port(), {}));
    ASSERT_TRUE(info);

    std::vector<IOLineMetadata> lines;
    for (int i = 0; i < 8; ++i)
        lines.push_back(MetadataLine("DI" + std::to_string(i), "digitalInput", std::nullopt, i == 1 ? 1.0 : 0.0, true));
    for (int i = 0; i < 4; ++i)
        lines.push_back(MetadataLine("Relay" + std::to_string(i), "digitalOutput", std::nullopt, i == 2 ? 1.0 : 0.0, true));
    EXPECT_EQ(*info->Lines, lines);

    LineInfo expected;
    expected.DigitalInputCount = 8;
    expected.DigitalOutputCount = 4;
    expected.Lines = info->Lines;
    expected.VA = "24.1";
    expected.VB = "0.0";
    expected.V5 = "5.02";
    expected.V3V3 = "3.31";
    expected.Tc = "38.5";
    expected.NoOfCurrentConnections = 1;
    expected.ListOfCurrentConnections = "192.168.1.50:50123";
    EXPECT_EQ(*info, expected);
}

TEST_F(XmlEndpointClientTest, AnAnalogueModuleGivesNamedAndGeneratedLinesAndItsMacFilters)
{
    auto& device = Device("kr-741");
    const auto lines = Run(client_.GetLineInfoAsync(Address(device), device.Port(), {}));
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->AnalogInputCount, 8);
    ASSERT_EQ(lines->Lines->size(), 8u);
    EXPECT_EQ(lines->Lines->at(0), MetadataLine("Level A", "analogInput", "mA", 12.5, true, 7));
    EXPECT_EQ(lines->Lines->at(4), MetadataLine("AnalogI 4", "analogInput", "V", 0.0, false, 3));
    EXPECT_EQ(lines->Lines->at(7).Name, "AnalogI 7");

    const auto info = Run(client_.GetDeviceInfoAsync(Address(device), device.Port(), {}));
    ASSERT_TRUE(info && info->Security);
    EXPECT_TRUE(info->IsDhcp);
    EXPECT_EQ(info->CurrentProtocolString, "Modbus TCP");
    EXPECT_EQ(info->FirmwareType, "Stellaris");
    EXPECT_TRUE(info->Security->AdminMacFilterEnabled);
    EXPECT_EQ(*info->Security->AdminMacAddresses, (Texts{"02", "1A", "2B", "3C", "4D", "5E"}));
    EXPECT_TRUE(info->Security->UserMacFilterEnabled);
    EXPECT_EQ(*info->Security->UserMacAddresses, (Texts{"02:11:22:33:44:55", "02:66:77:88:99:AA"}));
    EXPECT_EQ(info->Security->Challenge, 1);
    ASSERT_TRUE(info->McuMetadata && info->McuMetadata->ExtraAttributes);
    EXPECT_EQ(info->McuMetadata->FlashKb, 128);
    EXPECT_EQ(info->McuMetadata->SramKb, 32);
    EXPECT_EQ(*info->McuMetadata->ExtraAttributes->Find("rev"), "C");
}

TEST_F(XmlEndpointClientTest, ASerialServersPortPagesGiveTheWholeRecords)
{
    auto& device = Device("tl-226");
    const auto first = Run(client_.GetPortInfoAsync(Address(device), device.Port(), 1, {}));
    const auto second = Run(client_.GetPortInfoAsync(Address(device), device.Port(), 2, {}));
    ASSERT_TRUE(first && second);

    PortInfo expectedFirst;
    expectedFirst.PortIndex = 1;
    expectedFirst.BaudRate = 9600;
    expectedFirst.DataBits = 8;
    expectedFirst.Parity = records::Parity::None;
    expectedFirst.StopBits = records::StopBits::One;
    expectedFirst.FlowControl = records::FlowControl::None;
    expectedFirst.DuplexMode = records::DuplexMode::FullDuplex;
    expectedFirst.NetworkProtocol = records::NetworkProtocol::RawTcp;
    expectedFirst.NetworkPortNumber = 10001;
    expectedFirst.ConnectionIdleTimeout = 0;
    expectedFirst.TunnelMode = records::TunnellingMode::Off;
    expectedFirst.ConnectedIp = "192.168.1.77";
    expectedFirst.TunnelDeviceIp = "";
    expectedFirst.IsConnected = true;
    expectedFirst.PortMode = 0;
    expectedFirst.OverrideAppSettings = false;
    expectedFirst.FifoEnabled = true;
    expectedFirst.RemoteTunnelIp = std::nullopt;
    expectedFirst.RemoteTunnelPort = 0;
    EXPECT_EQ(*first, expectedFirst);

    PortInfo expectedSecond;
    expectedSecond.PortIndex = 2;
    expectedSecond.BaudRate = 115200;
    expectedSecond.DataBits = 8;
    expectedSecond.Parity = records::Parity::Even;
    expectedSecond.StopBits = records::StopBits::One;
    expectedSecond.FlowControl = records::FlowControl::CtsRts;
    expectedSecond.DuplexMode = records::DuplexMode::HalfDuplexAutoGating;
    expectedSecond.NetworkProtocol = records::NetworkProtocol::TelnetRfc2217Server;
    expectedSecond.NetworkPortNumber = 10002;
    expectedSecond.ConnectionIdleTimeout = 300;
    expectedSecond.TunnelMode = records::TunnellingMode::MasterOn;
    expectedSecond.ConnectedIp = "";
    expectedSecond.TunnelDeviceIp = "192.168.1.90";
    expectedSecond.IsConnected = false;
    expectedSecond.PortMode = 1;
    expectedSecond.OverrideAppSettings = true;
    expectedSecond.FifoEnabled = false;
    expectedSecond.RemoteTunnelIp = "192.168.1.90";
    expectedSecond.RemoteTunnelPort = 10001;
    EXPECT_EQ(*second, expectedSecond);
}

TEST_F(XmlEndpointClientTest, ASerialServersInformationPageGivesTheWholeRecord)
{
    auto& device = Device("tl-226");
    const auto info = Run(client_.GetDeviceInfoAsync(Address(device), device.Port(), {}));
    ASSERT_TRUE(info && info->Security);

    DeviceInfo expected;
    expected.DeviceModel = "TL-226";
    expected.DeviceModelVariant = "";
    expected.FirmwareVersion = "5.1";
    expected.FirmwareType = "Tiva";
    expected.McuClass = records::McuClass::Tiva;
    expected.McuMetadata = Chip("0x10050000", std::nullopt, 256, 32);
    expected.FirmwareDate = "2023-08-30";
    expected.MacAddress = SimMac;
    expected.UpTime = "3 days 22:05:17";
    expected.DeviceName = "TL-226 Line Scanners";
    expected.Location = "Packing";
    expected.CurrentIPAddress = device.AddressText();
    expected.Subnet = "255.0.0.0";
    expected.GatewayAddress = "0.0.0.0";
    expected.Dns = "0.0.0.0";
    expected.WebServerPort = 80;
    expected.CheckConnectivity = true;
    expected.NoOfCurrentConnections = 0;
    expected.ListOfCurrentConnections = "";
    expected.Dcon = records::DconConfig{};
    expected.Modbus = records::ModbusConfig{};
    expected.IoLines = records::IoLinesConfig{};
    records::SecurityConfig security;
    security.AdminUserName = "admin";
    security.AdminPassword = records::SecretText("sim-admin-pw");
    security.UserName = "user";
    security.UserPassword = records::SecretText("sim-user-pw");
    ShareLists(*info->Security, security);
    expected.Security = security;
    expected.NumberOfPorts = 2;
    EXPECT_EQ(*info, expected);
}

TEST_F(XmlEndpointClientTest, AControllersDescriptionAndLinePageGiveTheWholeRecords)
{
    auto& device = Device("qx-360");
    const auto description = Run(client_.GetDescriptionAsync(Address(device), device.Port(), {}));
    ASSERT_TRUE(description);

    DeviceDescription expected;
    expected.IconUrl = "/images/icon48.png";
    expected.DeviceName = "QX-360 Cell Controller";
    expected.MacAddress = SimMac;
    expected.Manufacturer = "Quorvex";
    expected.ModelNumber = "QX-360";
    expected.Model = "QX-360 - Industrial Edge Controller";
    expected.UniqueDeviceName = "uuid:5155eb7e-0000-1000-8000-021a2b3c4d5e";
    expected.DeviceUrl = "http://" + device.AddressText();
    expected.FirmwareVersion = "1.8";
    expected.StaticIPAddress = device.AddressText();
    expected.NetworkMask = "255.0.0.0";
    expected.GatewayAddress = "0.0.0.0";
    expected.IsDhcp = true;
    expected.NoOfIOLines = 8;
    expected.NoOfDigitalInputLines = 4;
    expected.NoOfDigitalOutputLines = 4;
    expected.CurrentNetworkIOProtocol = 2;
    expected.CurrentNetworkIOProtocolTcpPort = 502;
    EXPECT_EQ(*description, expected);

    const auto lines = Run(client_.GetLineInfoAsync(Address(device), device.Port(), {}));
    ASSERT_TRUE(lines);
    std::vector<IOLineMetadata> expectedLines;
    for (int i = 1; i <= 4; ++i)
        expectedLines.push_back(MetadataLine("IN" + std::to_string(i), "digitalInput", std::nullopt, i == 3 ? 1.0 : 0.0, true));
    for (int i = 1; i <= 4; ++i)
        expectedLines.push_back(MetadataLine("OUT" + std::to_string(i), "digitalOutput", std::nullopt, i == 4 ? 1.0 : 0.0, true));
    EXPECT_EQ(*lines->Lines, expectedLines);
    EXPECT_EQ(lines->DigitalInputCount, 4);
    EXPECT_EQ(lines->DigitalOutputCount, 4);
    EXPECT_EQ(lines->Tc, "52.3");
    EXPECT_EQ(lines->VA, std::nullopt);
}

TEST_F(XmlEndpointClientTest, AnIsoLatin1PageIsDecodedByItsDeclaration)
{
    sim::DeviceOptions options("kr-726", {0});
    options.DeviceName = "Halle S\xC3\xBC" "d \xC2\xB5" "C";
    auto& device = simulator_.Add(options);
    device.Faults().Set("/devinfo.xml", sim::faults::Charset("ISO-8859-1"));

    const auto info = Run(client_.GetDeviceInfoAsync(Address(device), device.Port(), {}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->DeviceName, "Halle S\xC3\xBC" "d \xC2\xB5" "C");
}

TEST_F(XmlEndpointClientTest, EachReadIsExactlyOneRequestForItsPage)
{
    auto& device = Device("tl-226");
    Run(client_.GetDescriptionAsync(Address(device), device.Port(), {}));
    Run(client_.GetDeviceInfoAsync(Address(device), device.Port(), {}));
    Run(client_.GetPortInfoAsync(Address(device), device.Port(), 2, {}));
    EXPECT_EQ(device.Requests().Targets(), (Texts{"/description.xml", "/devinfo.xml", "/p2"}));
    for (const auto& request : device.Requests().All())
        EXPECT_EQ(request.Method, "GET");
}

// ---- failures: null and exactly one Debug line --------------------------------------------------

enum class Failure
{
    Refused,
    TimedOut,
    NotFound,
    HtmlPage,
    BrokenXml,
};

std::string FailureName(Failure failure)
{
    switch (failure)
    {
    case Failure::Refused:
        return "refused";
    case Failure::TimedOut:
        return "timed_out";
    case Failure::NotFound:
        return "status_404";
    case Failure::HtmlPage:
        return "html_page";
    case Failure::BrokenXml:
        return "broken_xml";
    }
    return "unknown";
}

void PrintTo(Failure failure, std::ostream* out)
{
    *out << FailureName(failure);
}

// The failure the log line carries, as "TypeName: message" begins.
std::string ExpectedFailure(Failure failure)
{
    switch (failure)
    {
    case Failure::Refused:
        return "HttpRequestError: ";
    case Failure::TimedOut:
        return "TimeoutError: ";
    case Failure::NotFound:
        return "HttpStatusError: Response status code does not indicate success: 404 (Not Found).";
    case Failure::HtmlPage:
    case Failure::BrokenXml:
        return "XmlPageError: The page is not a well-formed XML document";
    }
    return {};
}

class XmlEndpointClientFailure : public XmlEndpointClientTest,
                                 public testing::WithParamInterface<std::tuple<Read, Failure>>
{
};

TEST_P(XmlEndpointClientFailure, GivesNullAndExactlyOneDebugLine)
{
    const auto [read, failure] = GetParam();
    auto& device = Device(ProfileFor(read));
    const std::string path = PagePath(read);
    // A silent device is waited for only as long as this client's time-out.
    const XmlEndpointClient shortClient(network_, loggers_, 300ms);
    const XmlEndpointClient* client = &client_;
    switch (failure)
    {
    case Failure::Refused:
        device.Stop();
        break;
    case Failure::TimedOut:
        device.Faults().Set(path, sim::faults::NeverAnswer());
        client = &shortClient;
        break;
    case Failure::NotFound:
        device.Faults().Set(path, sim::faults::Status(404));
        break;
    case Failure::HtmlPage:
        device.Faults().Set(path, sim::faults::Html());
        break;
    case Failure::BrokenXml:
        device.Faults().Set(path, sim::faults::BrokenXml());
        break;
    }

    EXPECT_FALSE(Run(ReadAsync(*client, read, Address(device), device.Port(), {})));

    const auto logged = Logged();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].Level, logging::LogLevel::Debug);
    EXPECT_EQ(logged[0].Category, "Quorvex.Orvik.Comms.Xml");
    EXPECT_EQ(logged[0].EventName, EventName(read));
    EXPECT_EQ(logged[0].EventId, logging::EventIdFromName(EventName(read)));
    EXPECT_EQ(logged[0].Message, ExpectedMessage(read, device));
    ASSERT_TRUE(logged[0].Exception);
    EXPECT_THAT(*logged[0].Exception, testing::StartsWith(ExpectedFailure(failure)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, XmlEndpointClientFailure,
    testing::Combine(testing::Values(Read::Description, Read::DevInfo, Read::LineInfo, Read::Port1),
                     testing::Values(Failure::Refused, Failure::TimedOut, Failure::NotFound, Failure::HtmlPage,
                                     Failure::BrokenXml)),
    [](const auto& info) {
        return ReadName(std::get<0>(info.param)) + "_" + FailureName(std::get<1>(info.param));
    });

TEST_F(XmlEndpointClientTest, APortPageBeyondTheDevicesPortsIsNullAndTheLineNamesIt)
{
    auto& device = Device("tl-226");
    EXPECT_FALSE(Run(client_.GetPortInfoAsync(Address(device), device.Port(), 3, {})));
    const auto logged = Logged();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].Message,
              "Failed to retrieve port info p3 from " + device.AddressText() + ":" + std::to_string(device.Port()));
    EXPECT_THAT(*logged[0].Exception, testing::HasSubstr("404"));
}

TEST_F(XmlEndpointClientTest, APortNumberThatMakesNoUrlIsNullAndOneLine)
{
    EXPECT_FALSE(Run(client_.GetDescriptionAsync(asio::ip::make_address("127.0.0.1"), 70000, {})));
    const auto logged = Logged();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].Message, "Failed to retrieve description.xml from 127.0.0.1:70000");
}

TEST_F(XmlEndpointClientTest, NothingIsFormattedWhenDebugIsOff)
{
    sink_->SetMinimumLevel(logging::LogLevel::Information);
    auto& device = Device("tl-226");
    device.Stop();
    EXPECT_FALSE(Run(client_.GetDeviceInfoAsync(Address(device), device.Port(), {})));
    EXPECT_THAT(Logged(), testing::IsEmpty());
}

// ---- the caller's cancellation ------------------------------------------------------------------

class XmlEndpointClientCancellation : public XmlEndpointClientTest, public testing::WithParamInterface<Read>
{
};

TEST_P(XmlEndpointClientCancellation, ACancelWhileTheRequestIsUnderWayEndsTheReadCancelledAndLogsNothing)
{
    const Read read = GetParam();
    auto& device = Device(ProfileFor(read));
    device.Faults().Set(PagePath(read), sim::faults::NeverAnswer());
    runtime::CancellationSource caller;

    auto pending = Start(ReadAsync(client_, read, Address(device), device.Port(), caller.Token()));
    ASSERT_TRUE(device.Requests().WaitForCount(1, XmlDeadline)) << "the request never reached the device";
    caller.Cancel();

    ASSERT_EQ(pending.wait_for(XmlDeadline), std::future_status::ready) << "the read ignored the cancellation";
    EXPECT_THROW(pending.get(), runtime::OperationCanceledError);
    EXPECT_THAT(Logged(), testing::IsEmpty());
}

TEST_P(XmlEndpointClientCancellation, AnAlreadyCancelledTokenEndsTheReadCancelled)
{
    const Read read = GetParam();
    auto& device = Device(ProfileFor(read));
    runtime::CancellationSource caller;
    caller.Cancel();
    EXPECT_THROW(Run(ReadAsync(client_, read, Address(device), device.Port(), caller.Token())),
                 runtime::OperationCanceledError);
    EXPECT_THAT(Logged(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Reads, XmlEndpointClientCancellation,
                         testing::Values(Read::Description, Read::DevInfo, Read::LineInfo, Read::Port1),
                         [](const auto& info) { return ReadName(info.param); });

// A provider that cancels the caller's source while the request is under way and then fails with
// something other than a cancellation, as a transport error racing the cancel would.
class CancelThenFailProvider final : public INetworkProvider
{
public:
    explicit CancelThenFailProvider(runtime::CancellationSource& caller) : caller_(caller) {}

    asio::awaitable<HttpResponse> GetAsync(std::string, std::chrono::milliseconds, runtime::CancellationToken,
                                           std::size_t, RedirectScope = RedirectScope::AnyHost) override
    {
        caller_.Cancel();
        throw HttpRequestError("Connection reset by peer");
        co_return HttpResponse{};
    }
    asio::awaitable<bool> PingAsync(asio::ip::address, std::int32_t, runtime::CancellationToken) override
    {
        co_return false;
    }
    std::vector<NetworkInterfaceInfo> GetNetworkInterfaces() const override { return {}; }
    std::optional<asio::ip::address> GetOutboundAddress(const asio::ip::address&) const override
    {
        return std::nullopt;
    }
    asio::awaitable<bool> TryTcpConnectAsync(asio::ip::address, std::int32_t, std::int32_t,
                                             runtime::CancellationToken) override
    {
        co_return false;
    }
    std::vector<asio::ip::address> GetLocalIPAddresses(const asio::ip::address&,
                                                       const asio::ip::address&) const override
    {
        return {};
    }

private:
    runtime::CancellationSource& caller_;
};

TEST_P(XmlEndpointClientCancellation, AnotherFailureAfterTheCallerCancelledPassesOnExceptFromTheDescriptionRead)
{
    const Read read = GetParam();
    runtime::CancellationSource caller;
    const XmlEndpointClient client(std::make_shared<CancelThenFailProvider>(caller), loggers_);
    const auto address = asio::ip::make_address("192.0.2.1");

    if (read == Read::Description)
    {
        // Health checks and port probes read the description: only a cancellation is theirs.
        EXPECT_FALSE(Run(ReadAsync(client, read, address, 80, caller.Token())));
        const auto logged = Logged();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].Message, "Failed to retrieve description.xml from 192.0.2.1:80");
        EXPECT_EQ(logged[0].Exception, "HttpRequestError: Connection reset by peer");
    }
    else
    {
        EXPECT_THROW(Run(ReadAsync(client, read, address, 80, caller.Token())), HttpRequestError);
        EXPECT_THAT(Logged(), testing::IsEmpty());
    }
}

} // namespace
} // namespace orvik::access

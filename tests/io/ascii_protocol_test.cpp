// The ASCII protocol against the simulated module over real loopback sockets and pseudo-terminals:
// requests byte for byte as the module received them, the replies decoded, and every failure.
#include "io/iolib/ASCIIProtocol.h"
#include "io/iolib/IoErrors.h"
#include "io/iolib/QXStream.h"
#include "io/iolib/SerialConnection.h"
#include "io/IoTestSupport.h"
#include "service/runtime/Errors.h"
#include "sim/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestNames.h"

#include <cmath>
#include <filesystem>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::io::test
{
namespace
{

using ::testing::ElementsAre;

class AsciiProtocolTest : public SimulatedModuleTest
{
protected:
    explicit AsciiProtocolTest(const std::string& profile = "kr-726") : SimulatedModuleTest(profile) {}

    // A protocol for `address` on a fresh TCP link to the module's ASCII port.
    std::unique_ptr<ASCIIProtocol> Open(std::int32_t address = 1, std::int32_t timeout = 2000)
    {
        connection_ = Tcp(module_->AsciiPort(), timeout);
        Run(connection_->ConnectAsync());
        auto protocol = std::make_unique<ASCIIProtocol>(address);
        protocol->SetStream(connection_->Stream());
        return protocol;
    }

    std::vector<std::string> Requests() const { return module_->IoRequests().AsciiTexts(); }

    std::shared_ptr<TCPConnection> connection_;
};

TEST_F(AsciiProtocolTest, ReadsTheStatusWordAndTheModuleReceivedExactlyTheRequestAndItsCarriageReturn)
{
    auto protocol = Open();
    // Input 1 and output 2 (line 10) are on in the profile.
    EXPECT_EQ(Run(protocol->GetAllDigitalLineStatesAsync()), 0x0402);
    const auto requests = module_->IoRequests().All();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Bytes, "@01\r");
    EXPECT_EQ(requests[0].Link, "tcp");
}

TEST_F(AsciiProtocolTest, ReadsAndClearsTheLatchesThatRisingAndFallingInputsSet)
{
    auto protocol = Open();
    module_->Io().SetInput(3, true);
    module_->Io().PulseInput(5);
    module_->Io().SetInput(1, false);
    EXPECT_EQ(Run(protocol->GetAllLatchedInputStatesAsync(true)), 0x28);
    EXPECT_EQ(Run(protocol->GetAllLatchedInputStatesAsync(false)), 0x22);
    Run(protocol->ClearAllLatchedDigitalInputsAsync());
    EXPECT_EQ(Run(protocol->GetAllLatchedInputStatesAsync(true)), 0);
    EXPECT_EQ(Run(protocol->GetAllDigitalLineStatesAsync()), 0x0408);
    EXPECT_THAT(Requests(), ElementsAre("$01L1", "$01L0", "$01C", "$01L1", "@01"));
}

TEST_F(AsciiProtocolTest, WritesDigitalOutputsAndRefusesAValueOtherThanZeroOrOneWithoutSendingIt)
{
    auto protocol = Open();
    Run(protocol->SetDigitalOutputLineStateAsync(1, 1));
    Run(protocol->SetDigitalOutputLineStateAsync(2, 0));
    EXPECT_TRUE(module_->Io().Output(1));
    EXPECT_FALSE(module_->Io().Output(2));
    EXPECT_THROW(Run(protocol->SetDigitalOutputLineStateAsync(3, 12345)), runtime::ArgumentError);
    EXPECT_THROW(Run(protocol->SetDigitalOutputLineStateAsync(3, -1)), runtime::ArgumentError);
    EXPECT_THROW(Run(protocol->SetDigitalOutputLineStateAsync(16, 1)), runtime::ArgumentError);
    EXPECT_THAT(Requests(), ElementsAre("#01A101", "#01A200"));
}

TEST_F(AsciiProtocolTest, AnOutputTheModuleRefusesFailsWithTheRequestNamed)
{
    auto protocol = Open();
    EXPECT_EQ(FailureText<runtime::InvalidOperationError>(protocol->SetDigitalOutputLineStateAsync(9, 1)),
              "INVALID command. The KR Device reported that the setOutputLine Command #01B101 was INVALID");
    EXPECT_EQ(FailureText<runtime::InvalidOperationError>(protocol->SetAnalogOutputLineStateAsync(0, 2.5)),
              "INVALID command. The KR Device reported the setAnalogOutputLine Command #0102.5 was INVALID");
}

TEST_F(AsciiProtocolTest, ADigitalModulesConfigurationLeavesTheAnalogueFormatUndefinedSoAnalogueReadsFail)
{
    auto protocol = Open();
    Run(protocol->GetDeviceConfigurationAsync());
    EXPECT_EQ(protocol->TypeCode, "40");
    EXPECT_EQ(protocol->BaudRate, 9600);
    EXPECT_EQ(protocol->Address, 1);
    EXPECT_EQ(protocol->DigitalEdge, IOChangeTypes::FallingEdge);
    EXPECT_EQ(protocol->DataFormat, AnalogDataFormat::Undefined);
    EXPECT_EQ(FailureText<runtime::InvalidDataError>(protocol->GetAllAnalogInputLineStatesAsync(4)),
              "Invalid data format Undefined");
    // Each analogue read asks for the configuration again while the format stays undefined.
    EXPECT_THAT(Requests(), ElementsAre("$012", "#01", "$016", "$012"));
}

TEST_F(AsciiProtocolTest, ARequestThatGetsNoReplyReturnsAtOnceWithNothing)
{
    auto protocol = Open();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(protocol->SendCommandAsync("$01RS")), std::nullopt);
    EXPECT_EQ(Run(protocol->SendCommandAsync("#**")), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(module_->IoRequests().WaitForCount(2, 5s));
    EXPECT_THAT(Requests(), ElementsAre("$01RS", "#**"));
}

TEST_F(AsciiProtocolTest, WithoutAStreamNothingIsSent)
{
    ASCIIProtocol protocol(1);
    EXPECT_EQ(FailureText<runtime::InvalidOperationError>(protocol.GetAllDigitalLineStatesAsync()),
              "Quorvex Device not connected");
}

TEST_F(AsciiProtocolTest, NoReplyWithinTheReadTimeOutFailsWithTheElapsedTime)
{
    auto protocol = Open(2, 150); // a module at address 2 is not there
    const auto text = FailureText<IoTimeoutError>(protocol->GetAllDigitalLineStatesAsync());
    // The elapsed time is never below the time-out; how far above depends on the machine's load.
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match,
                                 std::regex("The operation has timed out after ([0-9]+)ms, no response received from "
                                            "the Quorvex Device, was the command valid\\? Is the device still "
                                            "connected\\?")))
        << text;
    EXPECT_GE(std::stoi(match[1].str()), 150);
}

// Every read is bounded by its own exchange's deadline, wherever an earlier exchange left the
// stream's timing.
TEST_F(AsciiProtocolTest, AReplyPastAnEarlierExchangesDeadlineButWithinItsOwnIsRead)
{
    auto protocol = Open(1, 600);
    EXPECT_EQ(Run(protocol->SendCommandAsync("@01")), ">0402");
    // Started 300 ms later, the next exchange's reply comes 750 ms after the first one began:
    // past the first deadline, 150 ms before its own.
    std::this_thread::sleep_for(300ms);
    module_->IoFaults().Add(sim::IoProtocolKind::Ascii, sim::iofaults::Delay(450ms).For("$012").Times(1));
    EXPECT_EQ(Run(protocol->SendCommandAsync("$012")), "!01400600");
    EXPECT_EQ(Run(protocol->SendCommandAsync("@01")), ">0402");
}

TEST_F(AsciiProtocolTest, AShorterTimeOutBoundsTheVeryNextRead)
{
    auto protocol = Open(1, 5000);
    EXPECT_EQ(Run(protocol->SendCommandAsync("@01")), ">0402");
    connection_->Stream()->SetReadTimeout(150);
    module_->IoFaults().Add(sim::IoProtocolKind::Ascii, sim::iofaults::Silence().For("@").Times(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Run(protocol->SendCommandAsync("@01")), IoTimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "the read waited for the earlier 5 s deadline";
}

TEST_F(AsciiProtocolTest, RequestsTravelAsIso88591)
{
    auto protocol = Open();
    Run(protocol->SendCommandAsync("@01\xC3\xA9\xE2\x82\xAC")); // é and €
    ASSERT_TRUE(module_->IoRequests().WaitForCount(1, 5s));
    EXPECT_EQ(module_->IoRequests().All()[0].Bytes, "@01\xE9?\r");
}

class AnalogueAsciiProtocolTest : public AsciiProtocolTest
{
protected:
    AnalogueAsciiProtocolTest() : AsciiProtocolTest("kr-741") {}
};

TEST_F(AnalogueAsciiProtocolTest, ReadsTheConfigurationFirstAndThenTheEnabledChannels)
{
    auto protocol = Open(3);
    const auto values = Run(protocol->GetAllAnalogInputLineStatesAsync(8));
    ASSERT_EQ(values.size(), 8u);
    EXPECT_EQ(values[0], 12.5);
    EXPECT_EQ(values[1], 4.0);
    EXPECT_EQ(values[2], 6.25);
    EXPECT_EQ(values[3], 0.0);
    for (std::size_t k = 4; k < 8; ++k)
        EXPECT_TRUE(std::isnan(values[k])) << k; // disabled in the profile
    EXPECT_EQ(protocol->TypeCode, "08");
    EXPECT_EQ(protocol->DataFormat, AnalogDataFormat::Engineering);
    EXPECT_THAT(Requests(), ElementsAre("#03", "$036", "$032"));
}

TEST_F(AnalogueAsciiProtocolTest, ReadsHexadecimalValuesWhenTheModuleIsSetToThem)
{
    module_->Io().SetAnalogFormat(sim::AnalogTextFormat::Hexadecimal);
    module_->Io().SetAnalogInput(1, -2.0);
    auto protocol = Open(3);
    EXPECT_EQ(Run(protocol->GetAllAnalogInputLineStatesAsync(4)), (std::vector<double>{13.0, 65534.0, 6.0, 0.0}));
    EXPECT_EQ(protocol->DataFormat, AnalogDataFormat::Hexadecimal);
}

// ---- a late reply never answers a later request -------------------------------------------

struct LateReplyCase
{
    std::string name;
    sim::IoFault fault;
    bool firstFails;
};

void PrintTo(const LateReplyCase& value, std::ostream* out)
{
    *out << value.name;
}

class AsciiLateReplies : public AsciiProtocolTest, public testing::WithParamInterface<LateReplyCase>
{
};

TEST_P(AsciiLateReplies, EachNextExchangeGetsItsOwnReply)
{
    auto protocol = Open(1, 150);
    sim::IoFault fault = GetParam().fault;
    module_->IoFaults().Add(sim::IoProtocolKind::Ascii, fault.For("@").Times(1));
    if (GetParam().firstFails)
        EXPECT_THROW(Run(protocol->SendCommandAsync("@01")), IoTimeoutError);
    else
        EXPECT_EQ(Run(protocol->SendCommandAsync("@01")), ">0402");
    EXPECT_EQ(Run(protocol->SendCommandAsync("$012")), "!01400600");
    EXPECT_EQ(Run(protocol->SendCommandAsync("$01L1")), "!0000");
    EXPECT_EQ(Run(protocol->SendCommandAsync("@01")), ">0402");
}

INSTANTIATE_TEST_SUITE_P(
    Table, AsciiLateReplies,
    // Late, but within one more time-out: the most that ASCII, which carries no request id, can
    // tell apart.
    testing::Values(LateReplyCase{"late answer", sim::iofaults::Delay(250ms), true},
                    LateReplyCase{"bytes after the carriage return", sim::iofaults::BytesAfterAnswer(">FFFF\r!0001"),
                                  false},
                    LateReplyCase{"reply split byte by byte", sim::iofaults::ByteByByte(3ms), false},
                    LateReplyCase{"no reply at all", sim::iofaults::Silence(), true}),
    orvik::test::NameMember{});

// ---- serial links ----------------------------------------------------------------------------

class SerialAsciiTest : public AsciiProtocolTest
{
protected:
    // A serial connection on the terminal at `path`, listed by the injected port names.
    std::shared_ptr<SerialConnection> Serial(const std::string& path, std::vector<std::string> listed)
    {
        struct Names final : ISerialPortNames
        {
            std::vector<std::string> names;
            std::vector<std::string> GetPortNames() const override { return names; }
        };
        auto names = std::make_shared<Names>();
        names->names = std::move(listed);
        return std::make_shared<SerialConnection>(runtime_.Executor(), path, 9600, 1000, names);
    }

    void ExpectModuleAnswers(SerialConnection& serial)
    {
        Run(serial.ConnectAsync());
        ASCIIProtocol protocol(1);
        protocol.SetStream(serial.Stream());
        EXPECT_EQ(Run(protocol.SendCommandAsync("$01M0")), "!01KR-726");
        EXPECT_EQ(Run(protocol.SendCommandAsync("$01M2")), ">0FFF>00FF");
        EXPECT_EQ(Run(protocol.GetAllDigitalLineStatesAsync()), 0x0402);
        const auto requests = module_->IoRequests().All();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[2].Bytes, "@01\r");
        EXPECT_EQ(requests[2].Link, "serial");
        Run(serial.DisconnectAsync());
        EXPECT_FALSE(Run(serial.IsConnectedAsync()));
    }
};

TEST_F(SerialAsciiTest, TalksToTheModuleOverAPseudoTerminal)
{
    const std::string path = module_->OpenAsciiTerminal();
    auto serial = Serial(path, {path});
    EXPECT_EQ(serial->ToString(), "SerialConnection " + path + " @ 9600");
    ExpectModuleAnswers(*serial);
}

TEST_F(SerialAsciiTest, TalksToTheModuleOverAPairThatSocatMade)
{
    orvik::test::TempDir dir("orvik-serial");
    const std::string a = (dir.Path() / "a").string();
    const std::string b = (dir.Path() / "b").string();
    sim::ChildProcess socat({"socat", "-d", "-d", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b});
    // socat reports on standard error once both ends exist and it relays.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (socat.Stderr().find("starting data transfer loop") == std::string::npos)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "socat did not start: " << socat.Stderr();
        std::this_thread::sleep_for(10ms);
    }
    module_->ServeAsciiOnTerminal(b);
    auto serial = Serial(a, {a});
    ExpectModuleAnswers(*serial);
}

TEST_F(SerialAsciiTest, ASilentModuleTimesOutOverAPseudoTerminalAndTheNextRequestGetsItsOwnReply)
{
    const std::string path = module_->OpenAsciiTerminal();
    auto serial = Serial(path, {path});
    Run(serial->ConnectAsync());
    ASCIIProtocol protocol(1);
    protocol.SetStream(serial->Stream());
    module_->IoFaults().Add(sim::IoProtocolKind::Ascii, sim::iofaults::Silence().For("@").Times(1));
    EXPECT_THROW(Run(protocol.GetAllDigitalLineStatesAsync()), IoTimeoutError);
    EXPECT_EQ(Run(protocol.SendCommandAsync("$01M0")), "!01KR-726");
    Run(serial->DisconnectAsync());
}

TEST_F(SerialAsciiTest, APortIsAvailableOnlyWhenListedUnderExactlyItsNameAndOpenable)
{
    const std::string path = module_->OpenAsciiTerminal();
    std::string otherCase = path;
    for (auto& c : otherCase)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Probe final : SerialConnection
    {
        using SerialConnection::ComputeIsAvailableValueAsync;
        using SerialConnection::SerialConnection;
    };
    const auto available = [&](std::string name, std::vector<std::string> listed)
    {
        struct Names final : ISerialPortNames
        {
            std::vector<std::string> names;
            std::vector<std::string> GetPortNames() const override { return names; }
        };
        auto names = std::make_shared<Names>();
        names->names = std::move(listed);
        auto probe = std::make_shared<Probe>(runtime_.Executor(), std::move(name), 9600, 1000, names);
        return Run(probe->ComputeIsAvailableValueAsync());
    };
    EXPECT_TRUE(available(path, {path}));
    EXPECT_FALSE(available(path, {otherCase}));
    EXPECT_FALSE(available(path, {}));
    EXPECT_FALSE(available("/dev/orvik-no-such-port", {"/dev/orvik-no-such-port"}));
}

TEST_F(SerialAsciiTest, TheSystemListsNoPseudoTerminal)
{
    const std::string path = module_->OpenAsciiTerminal();
    const auto names = SystemSerialPortNames()->GetPortNames();
    EXPECT_EQ(std::find(names.begin(), names.end(), path), names.end());
}

} // namespace
} // namespace orvik::io::test

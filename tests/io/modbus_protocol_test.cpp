// Modbus TCP against the simulated module, against Debian's pymodbus and libmodbus as independent
// servers, and the simulated module checked by Debian's mbpoll: bytes on the wire, the register
// contents, exception replies and late replies.
#include "io/iolib/IoErrors.h"
#include "io/iolib/ModbusTCPProtocol.h"
#include "io/iolib/QXStream.h"
#include "io/IoTestSupport.h"
#include "service/runtime/Errors.h"
#include "sim/ChildProcess.h"
#include "sim/LoopbackAddress.h"
#include "support/TestNames.h"

#include <limits>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::io::test
{
namespace
{

using modbus::Bytes;

std::string Hex(const std::string& bytes)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : bytes)
    {
        const auto b = static_cast<unsigned char>(c);
        if (!text.empty())
            text.push_back(' ');
        text.push_back(Digits[b >> 4]);
        text.push_back(Digits[b & 0x0F]);
    }
    return text;
}

class ModbusProtocolTest : public SimulatedModuleTest
{
protected:
    explicit ModbusProtocolTest(const std::string& profile = "kr-726") : SimulatedModuleTest(profile) {}

    std::unique_ptr<ModbusTCPProtocol> Open(std::int32_t timeout = 2000)
    {
        connection_ = Tcp(module_->ModbusPort(), timeout);
        Run(connection_->ConnectAsync());
        auto protocol = std::make_unique<ModbusTCPProtocol>();
        protocol->SetStream(connection_->Stream());
        return protocol;
    }

    // The ADUs the module received, as spaced hexadecimal.
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> texts;
        for (const auto& request : module_->IoRequests().All())
            texts.push_back(Hex(request.Bytes));
        return texts;
    }

    std::shared_ptr<TCPConnection> connection_;
};

TEST_F(ModbusProtocolTest, TheFirstInputWordRequestIsTransactionOneByteForByte)
{
    auto protocol = Open();
    EXPECT_EQ(Run(protocol->GetAllInputStatesAsync()), 0x0002); // input 1 is on in the profile
    EXPECT_THAT(Requests(), ::testing::ElementsAre("00 01 00 00 00 06 FF 04 00 20 00 01"));
    EXPECT_EQ(protocol->TransactionIdentifier, 1);
    EXPECT_EQ(protocol->MessageLength, 6);
    EXPECT_EQ(protocol->LastReplyLength, 11);
}

TEST_F(ModbusProtocolTest, TheDigitalWordHasOutputsReadFirstInTheUpperHalf)
{
    auto protocol = Open();
    module_->Io().SetInput(0, true);
    module_->Io().SetOutput(0, true);
    // Inputs 0 and 1 on, outputs 0 and 2 on.
    EXPECT_EQ(Run(protocol->GetAllDigitalLineStatesAsync()), 0x00050003);
    EXPECT_THAT(Requests(), ::testing::ElementsAre("00 01 00 00 00 06 FF 03 00 20 00 01",
                                                   "00 02 00 00 00 06 FF 04 00 20 00 01"));
}

TEST_F(ModbusProtocolTest, ACoilWriteSwitchesTheOutputAndAValueOtherThanZeroOrOneIsNeverSent)
{
    auto protocol = Open();
    Run(protocol->SetDigitalOutputLineStateAsync(1, 1));
    EXPECT_TRUE(module_->Io().Output(1));
    Run(protocol->SetDigitalOutputLineStateAsync(1, 0));
    EXPECT_FALSE(module_->Io().Output(1));
    EXPECT_THROW(Run(protocol->SetDigitalOutputLineStateAsync(1, 5)), runtime::ArgumentError);
    EXPECT_THROW(Run(protocol->SetDigitalOutputLineStateAsync(65536, 1)), runtime::ArgumentError);
    EXPECT_THAT(Requests(), ::testing::ElementsAre("00 01 00 00 00 06 FF 05 00 01 FF 00",
                                                   "00 02 00 00 00 06 FF 05 00 01 00 00"));
    EXPECT_EQ(protocol->TransactionIdentifier, 2);
}

TEST_F(ModbusProtocolTest, AnExceptionReplyFailsWithBothAdusPrinted)
{
    auto protocol = Open();
    // A digital module has no analogue register to write.
    EXPECT_EQ(FailureText<runtime::InvalidOperationError>(protocol->SetAnalogOutputLineStateAsync(2, 4.5)),
              "SENT: 0001 0000 0006 FF 06 0002 1194 RECEIVED INVALID RESPONSE: 0001 0000 0003 FF 86 02");
    EXPECT_EQ(Run(protocol->GetAllOutputStatesAsync()), 0x0004); // the protocol stays usable
}

TEST_F(ModbusProtocolTest, LatchesAreNotImplementedAndNothingIsSent)
{
    auto protocol = Open();
    EXPECT_EQ(FailureText<runtime::NotImplementedError>(protocol->GetAllLatchedInputStatesAsync(true)),
              "The method or operation is not implemented.");
    EXPECT_EQ(FailureText<runtime::NotImplementedError>(protocol->ClearAllLatchedDigitalInputsAsync()),
              "The method or operation is not implemented.");
    EXPECT_EQ(module_->IoRequests().Count(), 0u);
    EXPECT_EQ(protocol->TransactionIdentifier, 0);
}

TEST_F(ModbusProtocolTest, WithoutAStreamNothingIsSent)
{
    ModbusTCPProtocol protocol;
    EXPECT_EQ(FailureText<runtime::InvalidOperationError>(protocol.GetAllInputStatesAsync()),
              "Quorvex Device not connected");
}

TEST_F(ModbusProtocolTest, TheTransactionCounterWrapsWithoutOverflowAndTheHistoryReusesItsSlots)
{
    auto protocol = Open();
    protocol->TransactionIdentifier = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(Run(protocol->GetAllInputStatesAsync()), 0x0002);
    EXPECT_EQ(protocol->TransactionIdentifier, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(Requests().back().substr(0, 5), "00 00"); // 0x80000000: low 16 bits 0
    const std::size_t slot = static_cast<std::uint32_t>(protocol->TransactionIdentifier) % 64;
    EXPECT_EQ(protocol->SentHistory()[slot].size(), 12u);
    EXPECT_EQ(protocol->ReceivedHistory()[slot].size(), 11u);

    protocol->TransactionIdentifier = 0;
    Run(protocol->GetAllInputStatesAsync());
    const auto first = protocol->SentHistory()[1];
    for (int i = 0; i < 64; ++i)
        Run(protocol->GetAllOutputStatesAsync());
    EXPECT_EQ(protocol->TransactionIdentifier, 65);
    EXPECT_NE(protocol->SentHistory()[1], first); // request 65 took request 1's slot
}

TEST_F(ModbusProtocolTest, AHeaderAnnouncingNothingNeverCompletesAndTimesOut)
{
    auto protocol = Open(150);
    module_->IoFaults().Add(sim::IoProtocolKind::Modbus, sim::iofaults::OversizedLength(0).Times(1));
    EXPECT_THAT(FailureText<IoTimeoutError>(protocol->GetAllInputStatesAsync()),
                ::testing::StartsWith("The operation has timed out after "));
}

class AnalogueModbusProtocolTest : public ModbusProtocolTest
{
protected:
    AnalogueModbusProtocolTest() : ModbusProtocolTest("kr-741") {}
};

TEST_F(AnalogueModbusProtocolTest, ReadsEightAnalogueValuesAndWritesARegister)
{
    auto protocol = Open();
    module_->Io().SetAnalogInput(7, 65.535);
    EXPECT_EQ(Run(protocol->GetAllAnalogInputLineStatesAsync(99)),
              (std::vector<double>{12.5, 4.0, 6.25, 0.0, 0.0, 0.0, 0.0, 65.535}));
    Run(protocol->SetAnalogOutputLineStateAsync(2, 4.5));
    EXPECT_EQ(module_->Io().AnalogInput(2), 4.5);
    EXPECT_THAT(Requests(), ::testing::ElementsAre("00 01 00 00 00 06 FF 03 00 00 00 08",
                                                   "00 02 00 00 00 06 FF 06 00 02 11 94"));
    EXPECT_THROW(Run(protocol->SetAnalogOutputLineStateAsync(2, 70.0)), runtime::ArgumentError);
    EXPECT_EQ(module_->IoRequests().Count(), 2u);
}

// ---- a late reply never answers a later request -------------------------------------------

struct ModbusLateReplyCase
{
    std::string name;
    sim::IoFault fault;
    bool firstFails;
};

void PrintTo(const ModbusLateReplyCase& value, std::ostream* out)
{
    *out << value.name;
}

class ModbusLateReplies : public ModbusProtocolTest, public testing::WithParamInterface<ModbusLateReplyCase>
{
};

TEST_P(ModbusLateReplies, EachNextExchangeGetsItsOwnReply)
{
    auto protocol = Open(150);
    sim::IoFault fault = GetParam().fault;
    module_->IoFaults().Add(sim::IoProtocolKind::Modbus, fault.For("4").Times(1));
    if (GetParam().firstFails)
        EXPECT_ANY_THROW(Run(protocol->GetAllInputStatesAsync()));
    else
        EXPECT_EQ(Run(protocol->GetAllInputStatesAsync()), 0x0002);
    module_->Io().SetOutput(0, true);
    EXPECT_EQ(Run(protocol->GetAllOutputStatesAsync()), 0x0005);
    EXPECT_EQ(Run(protocol->GetAllInputStatesAsync()), 0x0002);
    EXPECT_EQ(Run(protocol->GetAllOutputStatesAsync()), 0x0005);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModbusLateReplies,
    // The module answers in order, so a reply held back holds back the next one too.
    testing::Values(ModbusLateReplyCase{"late answer", sim::iofaults::Delay(200ms), true},
                    ModbusLateReplyCase{"bytes after the frame", sim::iofaults::BytesAfterAnswer("\x00\x09\x00\x00\x00\x05\xFF\x04\x02\xBE\xEF"), false},
                    ModbusLateReplyCase{"reply split byte by byte", sim::iofaults::ByteByByte(3ms), false},
                    ModbusLateReplyCase{"wrong transaction id", sim::iofaults::WrongTransactionId(), true},
                    ModbusLateReplyCase{"oversized length", sim::iofaults::OversizedLength(1024), true}),
    orvik::test::NameMember{});

TEST_F(ModbusProtocolTest, AnOversizedHeaderFailsAtOnceAsInvalidData)
{
    auto protocol = Open(2000);
    module_->IoFaults().Add(sim::IoProtocolKind::Modbus, sim::iofaults::OversizedLength(251).Times(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FailureText<runtime::InvalidDataError>(protocol->GetAllInputStatesAsync()),
              "Invalid response, the header announces 251 bytes, more than the 256-byte reply buffer holds: "
              "0001 0000 00FB");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// ---- independent peers -----------------------------------------------------------------------

// Reads a child's "ready PORT" line.
std::uint16_t ReadyPort(sim::ChildProcess& child)
{
    const auto line = child.ReadLine(20s);
    if (!line || !line->starts_with("ready "))
    {
        ADD_FAILURE() << "no ready line: " << line.value_or("(none)") << "\n" << child.Stderr();
        return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(line->substr(6)));
}

class ModbusPeerTest : public ::testing::Test
{
protected:
    ModbusPeerTest() { runtime_.Start(); }
    ~ModbusPeerTest() override
    {
        runtime_.Stop();
        runtime_.Join();
    }

    std::unique_ptr<ModbusTCPProtocol> Open(const std::string& address, std::uint16_t port)
    {
        connection_ = std::make_shared<TCPConnection>(runtime_.Executor(), address, port, 2000, 5000,
                                                       FixedPinger(std::make_shared<bool>(true)));
        RunOn(runtime_, connection_->ConnectAsync());
        auto protocol = std::make_unique<ModbusTCPProtocol>();
        protocol->SetStream(connection_->Stream());
        return protocol;
    }

    runtime::IoRuntime runtime_{2};
    std::shared_ptr<TCPConnection> connection_;
};

TEST_F(ModbusPeerTest, ReadsAndWritesAPymodbusServer)
{
    const std::string address = sim::NextLoopbackAddress().to_string();
    sim::ChildProcess server({"/usr/bin/python3", ORVIK_PYMODBUS_SERVER_SCRIPT, address});
    const auto port = ReadyPort(server);
    ASSERT_NE(port, 0);
    auto protocol = Open(address, port);
    EXPECT_EQ(RunOn(runtime_, protocol->GetAllDigitalLineStatesAsync()), 0x00031234);
    EXPECT_EQ(RunOn(runtime_, protocol->GetAllAnalogInputLineStatesAsync(8)),
              (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(RunOn(runtime_, protocol->GetAllAnalogOutputLineStatesAsync(4)), (std::vector<double>{1, 2, 3, 4}));
    RunOn(runtime_, protocol->SetDigitalOutputLineStateAsync(5, 1));
    RunOn(runtime_, protocol->SetAnalogOutputLineStateAsync(2, 4.5));
    EXPECT_EQ(RunOn(runtime_, protocol->GetAllAnalogOutputLineStatesAsync(4)), (std::vector<double>{1, 2, 4.5, 4}));
    EXPECT_EQ(protocol->TransactionIdentifier, 7);
}

TEST_F(ModbusPeerTest, ALibmodbusServerSeesTransactionsOneTwoThreeAndItsExceptionFailsWithTheText)
{
    const std::string address = sim::NextLoopbackAddress().to_string();
    sim::ChildProcess server({ORVIK_LIBMODBUS_SERVER_PATH, address});
    const auto port = ReadyPort(server);
    ASSERT_NE(port, 0);
    auto protocol = Open(address, port);
    EXPECT_EQ(FailureText<runtime::InvalidOperationError>(runtime_, protocol->GetAllInputStatesAsync()),
              "SENT: 0001 0000 0006 FF 04 0020 0001 RECEIVED INVALID RESPONSE: 0001 0000 0003 FF 84 02");
    EXPECT_EQ(RunOn(runtime_, protocol->GetAllOutputStatesAsync()), 0x0003);
    RunOn(runtime_, protocol->SetDigitalOutputLineStateAsync(3, 1));
    EXPECT_EQ(server.ReadLine(5s), "request 1 4");
    EXPECT_EQ(server.ReadLine(5s), "request 2 3");
    EXPECT_EQ(server.ReadLine(5s), "request 3 5");
}

TEST_F(ModbusProtocolTest, MbpollReadsTheInputWordWritesACoilAndReadsTheOutputWord)
{
    const std::string address = module_->AddressText();
    const std::string port = std::to_string(module_->ModbusPort());
    // Options, the host, then the values to write.
    const auto mbpoll = [&](std::vector<std::string> options, std::vector<std::string> values = {})
    {
        std::vector<std::string> argv{"mbpoll", "-m", "tcp", "-a", "255", "-0", "-1", "-p", port};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(address);
        argv.insert(argv.end(), values.begin(), values.end());
        return sim::RunProcess(argv, 20s);
    };
    module_->Io().SetInput(4, true);
    const auto inputs = mbpoll({"-r", "32", "-t", "3:hex", "-c", "1"});
    ASSERT_TRUE(inputs.Finished);
    EXPECT_EQ(inputs.ExitCode, 0) << inputs.Stdout << inputs.Stderr;
    EXPECT_THAT(inputs.Stdout, ::testing::HasSubstr("[32]: \t0x0012"));

    const auto write = mbpoll({"-r", "3", "-t", "0"}, {"1"});
    EXPECT_EQ(write.ExitCode, 0) << write.Stdout << write.Stderr;
    EXPECT_TRUE(module_->Io().Output(3));

    const auto outputs = mbpoll({"-r", "32", "-t", "4:hex", "-c", "1"});
    EXPECT_EQ(outputs.ExitCode, 0) << outputs.Stdout << outputs.Stderr;
    EXPECT_THAT(outputs.Stdout, ::testing::HasSubstr("[32]: \t0x000C"));
}

} // namespace
} // namespace orvik::io::test

// Modbus TCP requests byte for byte, the frame rules, the register decoders and the printed form
// of an ADU, as tables over the pure codec.
#include "io/iolib/ModbusCodec.h"
#include "service/runtime/Errors.h"
#include "support/TestNames.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvik::io::modbus
{
namespace
{

struct PduCase
{
    std::string name;
    std::function<Bytes()> build;
    Bytes expected;
};

class ModbusRequests : public testing::TestWithParam<PduCase>
{
};

TEST_P(ModbusRequests, AreTheBytesOfTheProtocol)
{
    EXPECT_EQ(GetParam().build(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModbusRequests,
    testing::Values(
        PduCase{"first input word request",
                [] { return BuildAdu(1, 0, 255, ReadInputWordPdu()); },
                {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0xFF, 0x04, 0x00, 0x20, 0x00, 0x01}},
        PduCase{"output word", [] { return ReadOutputWordPdu(); }, {0x03, 0x00, 0x20, 0x00, 0x01}},
        PduCase{"analogue inputs", [] { return ReadAnalogInputsPdu(); }, {0x03, 0x00, 0x00, 0x00, 0x08}},
        PduCase{"analogue outputs", [] { return ReadAnalogOutputsPdu(); }, {0x03, 0x00, 0x00, 0x00, 0x04}},
        PduCase{"coil 17 on", [] { return WriteCoilPdu(17, 1); }, {0x05, 0x00, 0x11, 0xFF, 0x00}},
        PduCase{"coil 17 off", [] { return WriteCoilPdu(17, 0); }, {0x05, 0x00, 0x11, 0x00, 0x00}},
        PduCase{"coil 65535", [] { return WriteCoilPdu(65535, 1); }, {0x05, 0xFF, 0xFF, 0xFF, 0x00}},
        PduCase{"register 2 to 4.5", [] { return WriteRegisterPdu(2, 4.5); }, {0x06, 0x00, 0x02, 0x11, 0x94}},
        PduCase{"1.001 truncates to 1000", [] { return WriteRegisterPdu(0, 1.001); }, {0x06, 0x00, 0x00, 0x03, 0xE8}},
        PduCase{"65.535 is the top", [] { return WriteRegisterPdu(0, 65.535); }, {0x06, 0x00, 0x00, 0xFF, 0xFF}},
        PduCase{"NaN is 0", [] { return WriteRegisterPdu(0, std::nan("")); }, {0x06, 0x00, 0x00, 0x00, 0x00}},
        PduCase{"a small negative truncates to 0", [] { return WriteRegisterPdu(0, -0.0009); },
                {0x06, 0x00, 0x00, 0x00, 0x00}},
        PduCase{"transaction id keeps its low 16 bits",
                [] { return BuildAdu(0x12345, 0, 255, WriteCoilPdu(1, 1)); },
                {0x23, 0x45, 0x00, 0x00, 0x00, 0x06, 0xFF, 0x05, 0x00, 0x01, 0xFF, 0x00}}),
    orvik::test::NameMember{});

struct ModbusRefusedCase
{
    std::string name;
    std::function<Bytes()> build;
};

class ModbusRequestsRefused : public testing::TestWithParam<ModbusRefusedCase>
{
};

TEST_P(ModbusRequestsRefused, BeforeAnythingIsSent)
{
    EXPECT_THROW(GetParam().build(), runtime::ArgumentError);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModbusRequestsRefused,
    testing::Values(ModbusRefusedCase{"coil value 5", [] { return WriteCoilPdu(1, 5); }},
                    ModbusRefusedCase{"coil value minus 1", [] { return WriteCoilPdu(1, -1); }},
                    ModbusRefusedCase{"coil 65536", [] { return WriteCoilPdu(65536, 1); }},
                    ModbusRefusedCase{"coil minus 1", [] { return WriteCoilPdu(-1, 1); }},
                    ModbusRefusedCase{"register 65536", [] { return WriteRegisterPdu(65536, 1.0); }},
                    ModbusRefusedCase{"scaled value 65536", [] { return WriteRegisterPdu(0, 65.536); }},
                    ModbusRefusedCase{"negative value", [] { return WriteRegisterPdu(0, -0.001); }},
                    ModbusRefusedCase{"infinity", [] { return WriteRegisterPdu(0, std::numeric_limits<double>::infinity()); }}),
    orvik::test::NameMember{});

TEST(ModbusFrames, AreCompleteAtTheAnnouncedLengthAndBoundedByTheBuffer)
{
    const Bytes reply{0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x04, 0x02, 0x12, 0x34};
    for (std::size_t cut = 0; cut < reply.size(); ++cut)
        EXPECT_EQ(ExamineFrame(std::span(reply).first(cut)), FrameState::NeedMore) << cut;
    EXPECT_EQ(ExamineFrame(reply), FrameState::Complete);
    EXPECT_EQ(FrameLength(reply), reply.size());

    Bytes oversized = reply;
    oversized[4] = 0x00;
    oversized[5] = 251; // 257 bytes in all
    EXPECT_EQ(ExamineFrame(oversized), FrameState::Oversized);
    oversized[5] = 250;
    EXPECT_EQ(ExamineFrame(oversized), FrameState::NeedMore);
    oversized[5] = 0;
    EXPECT_EQ(ExamineFrame(oversized), FrameState::Unframed);
}

TEST(ModbusReplies, DecodeTheDigitalWords)
{
    const Bytes inputs{0x04, 0x02, 0x12, 0x34};
    EXPECT_EQ(DecodeDigitalWord(inputs, ReadInputRegisters), 0x1234);
    EXPECT_EQ(DecodeDigitalWord(Bytes{0x03, 0x02}, ReadHoldingRegisters), 0); // exactly two bytes
}

TEST(ModbusReplies, DecodeAnalogueRegistersDividedBy1000)
{
    Bytes eight{0x03, 0x10};
    for (int k = 0; k < 8; ++k)
    {
        eight.push_back(0xFF);
        eight.push_back(0xFF);
    }
    const auto values = DecodeAnalogValues(eight);
    ASSERT_EQ(values.size(), 8u);
    EXPECT_EQ(values[0], 65.535);
    EXPECT_TRUE(DecodeAnalogValues(Bytes{0x03, 0x00}).empty());
    EXPECT_TRUE(DecodeAnalogValues(Bytes{0x03, 0x00, 0x01}).empty());
    EXPECT_THROW(DecodeAnalogValues(Bytes{0x03}), runtime::InvalidDataError);
}

struct DigitalFailureCase
{
    std::string name;
    Bytes pdu;
    std::uint8_t function;
    std::string message;
};

class ModbusDigitalFailures : public testing::TestWithParam<DigitalFailureCase>
{
};

TEST_P(ModbusDigitalFailures, CarryTheProtocolsText)
{
    try
    {
        DecodeDigitalWord(GetParam().pdu, GetParam().function);
        ADD_FAILURE() << "decoded";
    }
    catch (const runtime::InvalidDataError& failure)
    {
        if (!GetParam().message.empty())
        {
            EXPECT_EQ(std::string(failure.what()), GetParam().message);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModbusDigitalFailures,
    testing::Values(
        DigitalFailureCase{"one byte", {0x04}, 4, "Invalid response, expected at least 2 bytes but got 1"},
        DigitalFailureCase{"inputs under another function", {0x03, 0x02, 0, 0}, 4,
                           "Invalid response, expecting first character of ADU to be 0x04, actual: 3"},
        DigitalFailureCase{"outputs under another function", {0x04, 0x02, 0, 0}, 3,
                           "Invalid response, expecting first character of ADU to be 0x03, actual: 4"},
        DigitalFailureCase{"byte count 4", {0x04, 0x04, 0, 0, 0, 0}, 4,
                           "Invalid response, expecting byte count to be 2 and instead: 4"},
        DigitalFailureCase{"exactly three bytes", {0x04, 0x02, 0x12}, 4, ""}),
    orvik::test::NameMember{});

TEST(ModbusPrintedForm, SetsTheHeaderFieldsApart)
{
    EXPECT_EQ(PrettyPrintModbusADU(Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0xFF, 0x04, 0x00, 0x20, 0x00, 0x01}),
              "0001 0000 0006 FF 04 0020 0001");
    EXPECT_EQ(PrettyPrintModbusADU(Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0xFF, 0x84, 0x02}),
              "0001 0000 0003 FF 84 02");
    EXPECT_EQ(PrettyPrintModbusADU(Bytes{}), "");
    EXPECT_EQ(PrettyPrintModbusADU(Bytes{0xAB, 0xCD}), "ABCD"); // never a space at the end
    EXPECT_EQ(PrettyPrintModbusADU(std::string_view("000100000006FF")), "0001 0000 0006 FF");
}

} // namespace
} // namespace orvik::io::modbus

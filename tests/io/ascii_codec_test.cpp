// The ASCII protocol's requests byte for byte and its reply decoders, as tables over the pure
// codec: every example the protocol gives and every failure text.
#include "io/iolib/AsciiCodec.h"
#include "service/runtime/Errors.h"
#include "support/TestNames.h"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::io::ascii
{
namespace
{

struct RequestCase
{
    std::string name;
    std::function<std::string()> build;
    std::string expected;
};

class AsciiRequests : public testing::TestWithParam<RequestCase>
{
};

TEST_P(AsciiRequests, AreTheBytesOfTheProtocol)
{
    EXPECT_EQ(GetParam().build(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AsciiRequests,
    testing::Values(
        RequestCase{"status of address 1", [] { return ReadDigitalRequest(1); }, "@01"},
        RequestCase{"status of address 10", [] { return ReadDigitalRequest(10); }, "@0A"},
        RequestCase{"status of address 255", [] { return ReadDigitalRequest(255); }, "@FF"},
        RequestCase{"negative address as two's complement", [] { return ReadDigitalRequest(-1); }, "@FFFFFFFF"},
        RequestCase{"high latches", [] { return ReadLatchesRequest(1, true); }, "$01L1"},
        RequestCase{"low latches", [] { return ReadLatchesRequest(1, false); }, "$01L0"},
        RequestCase{"clear latches", [] { return ClearLatchesRequest(1); }, "$01C"},
        RequestCase{"configuration", [] { return ReadConfigurationRequest(1); }, "$012"},
        RequestCase{"analogue mask", [] { return ReadAnalogMaskRequest(1); }, "$016"},
        RequestCase{"one analogue output", [] { return ReadAnalogOutputRequest(1, 3); }, "$0163"},
        RequestCase{"analogue inputs", [] { return ReadAnalogInputsRequest(1); }, "#01"},
        RequestCase{"output 3 on", [] { return SetDigitalOutputRequest(1, 3, 1); }, "#01A301"},
        RequestCase{"output 7 on", [] { return SetDigitalOutputRequest(1, 7, 1); }, "#01A701"},
        RequestCase{"output 8 on in bank B", [] { return SetDigitalOutputRequest(1, 8, 1); }, "#01B001"},
        RequestCase{"output 9 off", [] { return SetDigitalOutputRequest(1, 9, 0); }, "#01B100"},
        RequestCase{"output 15 on", [] { return SetDigitalOutputRequest(1, 15, 1); }, "#01B701"},
        RequestCase{"analogue output 2.5", [] { return SetAnalogOutputRequest(1, 0, 2.5); }, "#0102.5"},
        RequestCase{"analogue output shortest digits", [] { return SetAnalogOutputRequest(1, 1, 0.1); }, "#0110.1"},
        RequestCase{"analogue output below 1E-04 in plain decimal", [] { return SetAnalogOutputRequest(1, 0, 5e-05); },
                    "#0100.00005"},
        RequestCase{"analogue output negative small", [] { return SetAnalogOutputRequest(1, 0, -1.5e-07); },
                    "#010-0.00000015"},
        RequestCase{"analogue output zero", [] { return SetAnalogOutputRequest(1, 0, 0.0); }, "#0100"},
        RequestCase{"analogue output just below 1E+15",
                    [] { return SetAnalogOutputRequest(1, 0, 999999999999999.0); }, "#010999999999999999"}),
    orvik::test::NameMember{});

struct RefusedCase
{
    std::string name;
    std::function<std::string()> build;
};

class AsciiRequestsRefused : public testing::TestWithParam<RefusedCase>
{
};

TEST_P(AsciiRequestsRefused, BeforeAnythingIsSent)
{
    EXPECT_THROW(GetParam().build(), runtime::ArgumentError);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AsciiRequestsRefused,
    testing::Values(RefusedCase{"digital value 12345", [] { return SetDigitalOutputRequest(1, 3, 12345); }},
                    RefusedCase{"digital value minus 1", [] { return SetDigitalOutputRequest(1, 3, -1); }},
                    RefusedCase{"digital value 2", [] { return SetDigitalOutputRequest(1, 3, 2); }},
                    RefusedCase{"digital line 16 that bank B would wrap", [] { return SetDigitalOutputRequest(1, 16, 1); }},
                    RefusedCase{"digital line minus 1", [] { return SetDigitalOutputRequest(1, -1, 1); }},
                    RefusedCase{"analogue infinity",
                                [] { return SetAnalogOutputRequest(1, 0, std::numeric_limits<double>::infinity()); }},
                    RefusedCase{"analogue not a number", [] { return SetAnalogOutputRequest(1, 0, std::nan("")); }},
                    RefusedCase{"analogue 1E+15", [] { return SetAnalogOutputRequest(1, 0, 1e15); }},
                    RefusedCase{"analogue minus 2E+20", [] { return SetAnalogOutputRequest(1, 0, -2e20); }}),
    orvik::test::NameMember{});

TEST(AsciiNoReplyPatterns, MatchTheRequestsAModuleNeverAnswers)
{
    EXPECT_TRUE(CommandDoesNotHaveResponse("#**"));
    EXPECT_TRUE(CommandDoesNotHaveResponse("~**"));
    EXPECT_TRUE(CommandDoesNotHaveResponse("$01RS"));
    EXPECT_TRUE(CommandDoesNotHaveResponse("x$FFRSy"));
    EXPECT_FALSE(CommandDoesNotHaveResponse("$0aRS")); // upper-case hexadecimal only
    EXPECT_FALSE(CommandDoesNotHaveResponse("$01rs"));
    EXPECT_FALSE(CommandDoesNotHaveResponse("@01"));
    EXPECT_FALSE(CommandDoesNotHaveResponse("#*"));
}

// ---- replies ---------------------------------------------------------------------------------

TEST(AsciiReplies, DecodeTheStatusAndLatchWords)
{
    EXPECT_EQ(DecodeDigitalStatus(">0402"), 0x0402);
    EXPECT_EQ(DecodeDigitalStatus(">FFFFFFFF"), -1);
    EXPECT_EQ(DecodeLatchWord("!00A5"), 0xA5);
    EXPECT_EQ(DecodeLatchWord("!00A5FF"), 0xA5); // four characters after the mark
}

TEST(AsciiReplies, AnalogueInputsFollowTheChannelMask)
{
    const auto values = DecodeAnalogInputValues("+01.000-02.500+03.250", "07", 4, AnalogDataFormat::Engineering);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0], 1.0);
    EXPECT_EQ(values[1], -2.5);
    EXPECT_EQ(values[2], 3.25);
    EXPECT_TRUE(std::isnan(values[3]));

    const auto gaps = DecodeAnalogInputValues("+01.000+02.000", "05", 3, AnalogDataFormat::FullScaleRange);
    EXPECT_EQ(gaps[0], 1.0);
    EXPECT_TRUE(std::isnan(gaps[1]));
    EXPECT_EQ(gaps[2], 2.0);
}

TEST(AsciiReplies, HexadecimalAnalogueValuesAreFourDigitsEachAndIgnoreTheMask)
{
    EXPECT_EQ(DecodeAnalogInputValues("0A1B00FF", "00", 2, AnalogDataFormat::Hexadecimal),
              (std::vector<double>{2587.0, 255.0}));
    EXPECT_EQ(DecodeAnalogOutputValue("0A1B", AnalogDataFormat::Hexadecimal), 2587.0);
    EXPECT_EQ(DecodeAnalogOutputValue(" +02.500 ", AnalogDataFormat::Engineering), 2.5);
}

struct MalformedCase
{
    std::string name;
    std::string values;
    std::string mask;
    std::int32_t count;
    AnalogDataFormat format;
};

class AsciiAnalogueRepliesMalformed : public testing::TestWithParam<MalformedCase>
{
};

TEST_P(AsciiAnalogueRepliesMalformed, FailWithNoPartialResult)
{
    const auto& c = GetParam();
    EXPECT_THROW(DecodeAnalogInputValues(c.values, c.mask, c.count, c.format), runtime::OrvikError);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AsciiAnalogueRepliesMalformed,
    testing::Values(MalformedCase{"more readings than count", "+1+2+3", "07", 2, AnalogDataFormat::Engineering},
                    MalformedCase{"fewer readings than enabled channels", "+1", "03", 2, AnalogDataFormat::Engineering},
                    MalformedCase{"mask shorter than count", "+1", "1", 5, AnalogDataFormat::Engineering},
                    MalformedCase{"mask not hexadecimal", "+1", "G1", 1, AnalogDataFormat::Engineering},
                    MalformedCase{"reading not a number", "+1x", "01", 1, AnalogDataFormat::Engineering},
                    MalformedCase{"last hexadecimal piece short", "0A1B00F", "00", 2, AnalogDataFormat::Hexadecimal},
                    MalformedCase{"too few hexadecimal pieces", "0A1B", "00", 2, AnalogDataFormat::Hexadecimal},
                    MalformedCase{"format undefined", "+1", "01", 1, AnalogDataFormat::Undefined}),
    orvik::test::NameMember{});

TEST(AsciiConfiguration, DecodesTheDigitalModuleAndLeavesTheAnalogueFormatUndefined)
{
    Configuration configuration;
    ApplyConfiguration("!0240060A", configuration);
    EXPECT_EQ(configuration.Address, 2);
    EXPECT_EQ(configuration.TypeCode, "40");
    EXPECT_EQ(configuration.BaudRate, 9600);
    EXPECT_EQ(configuration.DataFormat, AnalogDataFormat::Undefined);
    EXPECT_EQ(configuration.DigitalEdge, IOChangeTypes::FallingEdge);
    EXPECT_EQ(configuration.DigitalBit5, 0);
    EXPECT_FALSE(configuration.ChecksumEnabled);
    EXPECT_THROW(DecodeAnalogOutputValue("+1.0", configuration.DataFormat), runtime::InvalidDataError);
    try
    {
        DecodeAnalogOutputValue("+1.0", configuration.DataFormat);
    }
    catch (const runtime::InvalidDataError& failure)
    {
        EXPECT_STREQ(failure.what(), "Invalid data format Undefined");
    }

    ApplyConfiguration("!01400AE0", configuration);
    EXPECT_EQ(configuration.BaudRate, 115200);
    EXPECT_EQ(configuration.DigitalEdge, IOChangeTypes::RisingEdge);
    EXPECT_EQ(configuration.DigitalBit5, 1);
    EXPECT_TRUE(configuration.ChecksumEnabled);
}

TEST(AsciiConfiguration, DecodesAnAnalogueModulesFormatBitsAndKeepsAnUnknownBaudCode)
{
    Configuration configuration;
    configuration.BaudRate = 9600;
    ApplyConfiguration("!01800BAE", configuration);
    EXPECT_EQ(configuration.BaudRate, 9600); // code 0B is none of the table's
    EXPECT_EQ(configuration.DataFormat, AnalogDataFormat::Hexadecimal);
    EXPECT_TRUE(configuration.AnalogBit7);
    EXPECT_TRUE(configuration.AnalogBit5);
    EXPECT_EQ(configuration.AnalogBits2To3, 3);

    ApplyConfiguration("!01080603", configuration);
    EXPECT_EQ(static_cast<int>(configuration.DataFormat), 3);
    EXPECT_EQ(configuration.AnalogBits2To3, 0);
    try
    {
        DecodeAnalogOutputValue("1", configuration.DataFormat);
        ADD_FAILURE() << "format 3 read a value";
    }
    catch (const runtime::InvalidDataError& failure)
    {
        EXPECT_STREQ(failure.what(), "Invalid data format 3");
    }
}

TEST(AsciiConfiguration, AnUnsupportedTypeFailsAfterTheAddressTypeBaudAndChecksumAreStored)
{
    Configuration configuration;
    try
    {
        ApplyConfiguration("!0599074000", configuration);
        ADD_FAILURE() << "type 99 was accepted";
    }
    catch (const runtime::InvalidDataError& failure)
    {
        EXPECT_STREQ(failure.what(), "Device type 99 is unsupported");
    }
    EXPECT_EQ(configuration.Address, 5);
    EXPECT_EQ(configuration.TypeCode, "99");
    EXPECT_EQ(configuration.BaudRate, 19200);
    EXPECT_TRUE(configuration.ChecksumEnabled);
}

struct FailureTextCase
{
    std::string name;
    std::function<void()> act;
    std::string message;
};

class AsciiFailureTexts : public testing::TestWithParam<FailureTextCase>
{
};

TEST_P(AsciiFailureTexts, AreTheProtocolsOwn)
{
    try
    {
        GetParam().act();
        ADD_FAILURE() << "no failure";
    }
    catch (const runtime::OrvikError& failure)
    {
        EXPECT_EQ(std::string(failure.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AsciiFailureTexts,
    testing::Values(
        FailureTextCase{"status reply without mark", [] { DecodeDigitalStatus("!0402"); },
                        "Invalid response, expecting first character to be \">\", actual: !0402"},
        FailureTextCase{"absent reply", [] { DecodeDigitalStatus(std::nullopt); },
                        "Invalid response, expecting first character to be \">\", actual: "},
        FailureTextCase{"empty reply", [] { DecodeLatchWord(""); },
                        "Invalid response, expecting first character to be \"!\", actual: "},
        FailureTextCase{"configuration reply refused", [] {
                            Configuration c;
                            ApplyConfiguration("?01", c);
                        },
                        "Invalid response, expecting first character to be \"!\", actual: ?01"},
        FailureTextCase{"analogue values for command AA", [] { ExpectFirstCharacter("?01", '>', "#AA"); },
                        "Invalid response, expecting first character to be \">\" for command #AA, actual: ?01"},
        FailureTextCase{"analogue mask for command AA6", [] { ExpectFirstCharacter(">", '!', "$AA6"); },
                        "Invalid response, expecting first character to be \"!\" for command $AA6, actual: >"},
        FailureTextCase{"digital output invalid", [] { CheckDigitalOutputReply("?", "#01A301"); },
                        "INVALID command. The KR Device reported that the setOutputLine Command #01A301 was INVALID"},
        FailureTextCase{"digital output ignored", [] { CheckDigitalOutputReply("!", "#01A301"); },
                        "IGNORED command. The KR Device reported that the setOutputLine Command #01A301 was IGNORED"},
        FailureTextCase{"analogue output invalid", [] { CheckAnalogOutputReply("?", "#0102.5"); },
                        "INVALID command. The KR Device reported the setAnalogOutputLine Command #0102.5 was INVALID"}),
    orvik::test::NameMember{});

TEST(AsciiOutputReplies, AnythingButTheRefusalsCountsAsDone)
{
    EXPECT_NO_THROW(CheckDigitalOutputReply(">", "#01A301"));
    EXPECT_NO_THROW(CheckDigitalOutputReply("!01", "#01A301")); // not exactly "!"
    EXPECT_NO_THROW(CheckDigitalOutputReply(std::nullopt, "#01A301"));
    EXPECT_NO_THROW(CheckAnalogOutputReply("!", "#0102.5"));
    EXPECT_NO_THROW(CheckAnalogOutputReply(">", "#0102.5"));
}

} // namespace
} // namespace orvik::io::ascii

// Reading numbers the invariant way (white space, sign, exponent, thousands separators), reading
// hexadecimal words, the plain decimal form, and ISO-8859-1 at the wire's edge.
#include "service/runtime/Errors.h"
#include "service/text/Latin1.h"
#include "service/text/NumberText.h"
#include "support/TestNames.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace orvik::text
{
namespace
{

struct DoubleCase
{
    std::string name;
    std::string text;
    double value;
};

class ParseInvariantDoubleReads : public testing::TestWithParam<DoubleCase>
{
};

TEST_P(ParseInvariantDoubleReads, TheValueTheTextMeans)
{
    const double value = ParseInvariantDouble(GetParam().text);
    if (std::isnan(GetParam().value))
        EXPECT_TRUE(std::isnan(value));
    else
        EXPECT_EQ(value, GetParam().value) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseInvariantDoubleReads,
    testing::Values(DoubleCase{"signed module reading", "+01.000", 1.0}, DoubleCase{"negative reading", "-02.500", -2.5},
                    DoubleCase{"white space around", " \t3.25\r\n", 3.25}, DoubleCase{"exponent", "1.5E-05", 1.5e-05},
                    DoubleCase{"lower case exponent with sign", "2e+3", 2000.0},
                    DoubleCase{"thousands separators", "1,234,567.5", 1234567.5},
                    DoubleCase{"separator right after a digit", "1,,2", 12.0},
                    DoubleCase{"trailing point", "7.", 7.0}, DoubleCase{"leading point", ".5", 0.5},
                    DoubleCase{"too large is infinite", "1e400", std::numeric_limits<double>::infinity()},
                    DoubleCase{"too small is zero", "-1e-400", -0.0},
                    DoubleCase{"infinity word", "-infinity", -std::numeric_limits<double>::infinity()},
                    DoubleCase{"not a number word", "NaN", std::nan("")},
                    DoubleCase{"correctly rounded", "0.1", 0.1}),
    test::NameMember{});

class ParseInvariantDoubleRefuses : public testing::TestWithParam<DoubleCase>
{
};

TEST_P(ParseInvariantDoubleRefuses, TextThatIsNoNumber)
{
    EXPECT_THROW(ParseInvariantDouble(GetParam().text), runtime::FormatError) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, ParseInvariantDoubleRefuses,
                         testing::Values(DoubleCase{"empty", "", 0}, DoubleCase{"blank", "  ", 0},
                                         DoubleCase{"sign alone", "-", 0}, DoubleCase{"point alone", ".", 0},
                                         DoubleCase{"separator first", ",5", 0},
                                         DoubleCase{"separator after the point", "1.2,5", 0},
                                         DoubleCase{"exponent without digits", "1e", 0},
                                         DoubleCase{"white space after the sign", "- 1", 0},
                                         DoubleCase{"two signs", "+-1", 0}, DoubleCase{"letters", "12abc", 0},
                                         DoubleCase{"hexadecimal", "0x10", 0}),
                         test::NameMember{});

struct HexCase
{
    std::string name;
    std::string text;
    std::int32_t value;
};

class ParseHexInt32Reads : public testing::TestWithParam<HexCase>
{
};

TEST_P(ParseHexInt32Reads, TheWord)
{
    EXPECT_EQ(ParseHexInt32(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseHexInt32Reads,
                         testing::Values(HexCase{"status word", "0402", 0x0402}, HexCase{"lower case", "ff", 255},
                                         HexCase{"white space around", " 0A1B ", 0x0A1B},
                                         HexCase{"eight digits wrap to negative", "FFFFFFFF", -1},
                                         HexCase{"leading zeros beyond eight digits", "0000000012", 0x12}),
                         test::NameMember{});

TEST(ParseHexInt32, RefusesTextThatIsNoHexadecimalNumberAndOverflowsBeyond32Bits)
{
    EXPECT_THROW(ParseHexInt32(""), runtime::FormatError);
    EXPECT_THROW(ParseHexInt32("0x1F"), runtime::FormatError);
    EXPECT_THROW(ParseHexInt32("12 34"), runtime::FormatError);
    EXPECT_THROW(ParseHexInt32("1G"), runtime::FormatError);
    EXPECT_THROW(ParseHexInt32("100000000"), runtime::OverflowError);
}

TEST(ParseInt32, ReadsSignedDecimalsWithBlanksAroundAndTellsOverflowFromText)
{
    EXPECT_EQ(ParseInt32(" \t+42\r\n"), 42);
    EXPECT_EQ(ParseInt32("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(ParseInt32("2147483647"), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(ParseInt32("007"), 7);
    for (const std::string_view text : {"", " ", "+", "-", "1 2", "1.0", "0x10", "12a", "99999999999x"})
    {
        bool outOfRange = true;
        EXPECT_EQ(TryParseInt32(text, &outOfRange), std::nullopt) << text;
        EXPECT_FALSE(outOfRange) << text;
        EXPECT_THROW(ParseInt32(text), runtime::FormatError) << text;
    }
    for (const std::string_view text : {"2147483648", "-2147483649", "99999999999999999999999"})
    {
        bool outOfRange = false;
        EXPECT_EQ(TryParseInt32(text, &outOfRange), std::nullopt) << text;
        EXPECT_TRUE(outOfRange) << text;
        EXPECT_THROW(ParseInt32(text), runtime::OverflowError) << text;
    }
}

TEST(FormatDoublePlain, WritesTheShortestDigitsWithoutAnExponent)
{
    EXPECT_EQ(FormatDoublePlain(5e-05), "0.00005");
    EXPECT_EQ(FormatDoublePlain(-1.5e-10), "-0.00000000015");
    EXPECT_EQ(FormatDoublePlain(2.5), "2.5");
    EXPECT_EQ(FormatDoublePlain(1e20), "100000000000000000000");
    EXPECT_EQ(FormatDoublePlain(0.0), "0");
}

TEST(Latin1, CharactersUpToFFAreOneByteEachAndOthersAQuestionMark)
{
    EXPECT_EQ(EncodeLatin1("@01"), "@01");
    EXPECT_EQ(EncodeLatin1("\xC3\xA9t\xC3\xA9"), "\xE9t\xE9");         // été
    EXPECT_EQ(EncodeLatin1("\xE2\x82\xAC" "5"), "?5");                   // €5
    EXPECT_EQ(EncodeLatin1("a\xFF" "b"), "a?b");                          // not UTF-8
    EXPECT_EQ(DecodeLatin1("\xE9t\xE9"), "\xC3\xA9t\xC3\xA9");
    std::string everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte.push_back(static_cast<char>(b));
    EXPECT_EQ(EncodeLatin1(DecodeLatin1(everyByte)), everyByte);
}

} // namespace
} // namespace orvik::text

#include "records/xml/PageValues.h"
#include "records/xml/XmlPage.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace orvik::records;

using Text = std::optional<std::string_view>;
constexpr Text NullText = std::nullopt;

template <typename Case> std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// ---- integers and flags ---------------------------------------------------------------------

struct IntegerCase
{
    const char* name;
    Text text;
    std::int32_t expected;
};

void PrintTo(const IntegerCase& c, std::ostream* os)
{
    *os << c.name;
}

class PageInteger : public testing::TestWithParam<IntegerCase>
{
};

TEST_P(PageInteger, ReadsDecimalIntegersAndZeroForAnythingElse)
{
    const auto& c = GetParam();
    EXPECT_EQ(ParsePageInteger(c.text), c.expected);
    EXPECT_EQ(ParsePageFlag(c.text), c.expected != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PageInteger,
    testing::Values(IntegerCase{"Plain", "4", 4}, IntegerCase{"BlanksAround", " \t42\r\n\v\f", 42},
                    IntegerCase{"PlusSign", "+7", 7}, IntegerCase{"MinusSign", "-3", -3},
                    IntegerCase{"LargestInt32", "2147483647", 2147483647},
                    IntegerCase{"SmallestInt32", "-2147483648", INT32_MIN},
                    IntegerCase{"JustBeyondInt32", "2147483648", 0},
                    IntegerCase{"FarBeyondInt32", "99999999999", 0}, IntegerCase{"Fraction", "4.0", 0},
                    IntegerCase{"Hex", "0x10", 0}, IntegerCase{"TrailingLetters", "12abc", 0},
                    IntegerCase{"Word", "four", 0}, IntegerCase{"BlankInside", "1 2", 0},
                    IntegerCase{"TwoSigns", "+-1", 0}, IntegerCase{"SignAlone", "-", 0}, IntegerCase{"Empty", "", 0},
                    IntegerCase{"NoBreakSpaceIsNoBlank", "\xC2\xA0" "4", 0}, IntegerCase{"Missing", NullText, 0},
                    IntegerCase{"LeadingZeros", "0004", 4}, IntegerCase{"NegativeFlag", "-1", -1}),
    CaseName<IntegerCase>);

// ---- MAC text and device URL ----------------------------------------------------------------

struct TextCase
{
    const char* name;
    Text text;
    Text expected;
};

void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.name;
}

class MacText : public testing::TestWithParam<TextCase>
{
};

TEST_P(MacText, ComesFromTwelveHexDigitsOnly)
{
    const auto& c = GetParam();
    EXPECT_EQ(FormatMacAddress(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MacText,
    testing::Values(TextCase{"Dashes", "02-1a-2b-3c-4d-5e", "02:1A:2B:3C:4D:5E"},
                    TextCase{"Bare", "021a2b3c4d5e", "02:1A:2B:3C:4D:5E"},
                    TextCase{"ColonsWithBlanksAround", " 02:1A:2B:3C:4D:5E\t", "02:1A:2B:3C:4D:5E"},
                    TextCase{"SeparatorsAnywhere", "0-21A:2B3C-4D:5E", "02:1A:2B:3C:4D:5E"},
                    TextCase{"ElevenDigits", "021a2b3c4d5", NullText}, TextCase{"ThirteenDigits", "021a2b3c4d5e6", NullText},
                    TextCase{"NonHexDigit", "021a2b3c4d5g", NullText},
                    TextCase{"BlanksInside", "02 1a 2b 3c 4d 5e", NullText},
                    TextCase{"Dots", "021a.2b3c.4d5e", NullText}, TextCase{"ProductionNumber", "20240117", NullText},
                    TextCase{"Empty", "", NullText}, TextCase{"Blank", "  ", NullText}, TextCase{"Missing", NullText, NullText}),
    CaseName<TextCase>);

class DeviceUrl : public testing::TestWithParam<TextCase>
{
};

TEST_P(DeviceUrl, LosesATrailingDefaultPort)
{
    const auto& c = GetParam();
    EXPECT_EQ(CleanDeviceUrl(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceUrl,
    testing::Values(TextCase{"Port80", "http://192.168.1.20:80", "http://192.168.1.20"},
                    TextCase{"Port80WithBlanks", " http://192.168.1.20:80 ", "http://192.168.1.20"},
                    TextCase{"Port8080", "http://192.168.1.20:8080", "http://192.168.1.20:8080"},
                    TextCase{"Port80ThenSlash", "http://192.168.1.20:80/", "http://192.168.1.20:80/"},
                    TextCase{"Port5001", " http://192.168.1.20:5001", "http://192.168.1.20:5001"},
                    TextCase{"NoPort", "http://192.168.1.20/", "http://192.168.1.20/"},
                    TextCase{"OnlyThePort", ":80", ""}, TextCase{"Blank", " \t", " \t"}, TextCase{"Empty", "", ""},
                    TextCase{"Missing", NullText, NullText}),
    CaseName<TextCase>);

// ---- line values ----------------------------------------------------------------------------

struct LineValueCase
{
    const char* name;
    Text text;
    std::optional<double> expected;
};

void PrintTo(const LineValueCase& c, std::ostream* os)
{
    *os << c.name;
}

class LineValue : public testing::TestWithParam<LineValueCase>
{
};

TEST_P(LineValue, IsAFiniteDecimalNumberOrNothing)
{
    const auto& c = GetParam();
    EXPECT_EQ(ParseLineValue(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineValue,
    testing::Values(LineValueCase{"Fraction", "1.5", 1.5}, LineValueCase{"ExponentWithBlanks", " 2e3 ", 2000.0},
                    LineValueCase{"Signs", "-0.25", -0.25}, LineValueCase{"PlusSign", "+4", 4.0},
                    LineValueCase{"LeadingPoint", ".5", 0.5}, LineValueCase{"Comma", "1,5", std::nullopt},
                    LineValueCase{"GroupSeparator", "1,000.5", std::nullopt},
                    LineValueCase{"NotANumber", "NaN", std::nullopt},
                    LineValueCase{"Infinity", "Infinity", std::nullopt},
                    LineValueCase{"Overflow", "1e999", std::nullopt}, LineValueCase{"Hex", "0x10", std::nullopt},
                    LineValueCase{"TwoSigns", "+-1", std::nullopt}, LineValueCase{"Empty", "", std::nullopt},
                    LineValueCase{"Missing", NullText, std::nullopt}),
    CaseName<LineValueCase>);

// ---- MAC lists of the information page ------------------------------------------------------

struct MacListCase
{
    const char* name;
    std::string elements; // inside <devinfo>…</devinfo>
    std::vector<std::string> admin;
    std::vector<std::string> user;
};

void PrintTo(const MacListCase& c, std::ostream* os)
{
    *os << c.name;
}

class MacLists : public testing::TestWithParam<MacListCase>
{
};

TEST_P(MacLists, AreAssembledFromTheirElements)
{
    const auto& c = GetParam();
    const XmlPage page = XmlPage::Load("<devinfo>" + c.elements + "</devinfo>");
    EXPECT_EQ(ReadAdminMacAddresses(page), c.admin);
    EXPECT_EQ(ReadUserMacAddresses(page), c.user);
}

const std::string SixPieces = "<adminmac1>02</adminmac1><adminmac2>1A</adminmac2><adminmac3>2B</adminmac3>"
                              "<adminmac4>3C</adminmac4><adminmac5>4D</adminmac5><adminmac6>5E</adminmac6>";

INSTANTIATE_TEST_SUITE_P(
    Table, MacLists,
    testing::Values(
        MacListCase{"SixNumberedPieces", SixPieces, {"02", "1A", "2B", "3C", "4D", "5E"}, {}},
        MacListCase{"NumberedPieceMissing",
                    "<adminmac1>02</adminmac1><adminmac2>1A</adminmac2><adminmac4>3C</adminmac4>"
                    "<adminmac5>4D</adminmac5><adminmac6>5E</adminmac6>",
                    {"02", "1A", "3C", "4D", "5E"},
                    {}},
        MacListCase{"NumberedPiecesInNumberOrder", "<ADMINMAC2>1A</ADMINMAC2><adminmac1>02</adminmac1>", {"02", "1A"}, {}},
        MacListCase{"EmptyNumberedPieceKept", "<adminmac1/><adminmac2>1A</adminmac2>", {"", "1A"}, {}},
        MacListCase{"NumberedPiecesBeatTheSingleForm",
                    "<adminmac>AA:BB:CC:DD:EE:FF</adminmac><adminmac3>2B</adminmac3>",
                    {"2B"},
                    {}},
        MacListCase{"SingleFormCut", "<adminmac>02:1A:2B:3C:4D:5E</adminmac>", {"02", "1A", "2B", "3C", "4D", "5E"}, {}},
        MacListCase{"SingleFormAllZero", "<adminmac>00:00:00:00:00:00</adminmac>", {}, {}},
        MacListCase{"SingleFormAllZeroWithoutColons", "<adminmac>000000000000</adminmac>",
                    {"00", "00", "00", "00", "00", "00"},
                    {}},
        MacListCase{"SingleFormOddLength", "<adminmac>021A2B3C4D5</adminmac>", {"02", "1A", "2B", "3C", "4D", "5"}, {}},
        MacListCase{"SingleFormKeepsDashesAndCase", "<adminmac>02-1a-2b</adminmac>", {"02", "-1", "a-", "2b"}, {}},
        MacListCase{"SingleFormEmpty", "<adminmac/>", {}, {}},
        MacListCase{"SingleFormNeverSplitsACharacter", "<adminmac>0\xC3\xA9" "1</adminmac>", {"0\xC3\xA9", "1"}, {}},
        MacListCase{"Nothing", "", {}, {}},
        MacListCase{"UserListInNumberOrder",
                    "<mac2>CC</mac2><mac0>AA</mac0><mac1> BB </mac1><mac31>ZZ</mac31>",
                    {},
                    {"AA", " BB ", "CC", "ZZ"}},
        MacListCase{"UserBlankOrEmptySkipped", "<mac0>AA</mac0><mac1/><mac2>  </mac2><mac4>\t</mac4><mac5>EE</mac5>",
                    {},
                    {"AA", "EE"}},
        MacListCase{"UserBeyond31NotRead", "<mac32>XX</mac32><mac100>YY</mac100>", {}, {}},
        MacListCase{"UserAllZeroKept", "<mac0>00:00:00:00:00:00</mac0>", {}, {"00:00:00:00:00:00"}}),
    CaseName<MacListCase>);

} // namespace

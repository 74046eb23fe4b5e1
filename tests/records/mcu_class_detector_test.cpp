#include "records/models/McuClassDetector.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace
{

using orvik::records::DeviceFamily;
using orvik::records::ExactDecimal;
using orvik::records::McuClass;
using orvik::records::McuClassDetector;

using Text = std::optional<std::string_view>;
constexpr Text Null = std::nullopt;

const char* Name(McuClass value)
{
    switch (value)
    {
    case McuClass::Unknown:
        return "Unknown";
    case McuClass::Stellaris:
        return "Stellaris";
    case McuClass::Tiva:
        return "Tiva";
    }
    return "?";
}

std::string Show(Text text)
{
    return text ? "\"" + std::string(*text) + "\"" : std::string("null");
}

struct DetectCase
{
    DeviceFamily family;
    Text version;
    Text variant;
    McuClass expected;
};

TEST(McuClassDetector, DetectDecidesByVariantThenFamilyAndVersion)
{
    const DetectCase cases[] = {
        // KR boundaries, compared as exact decimals
        {DeviceFamily::KR, "5.49", Null, McuClass::Stellaris},
        {DeviceFamily::KR, "5.490", Null, McuClass::Stellaris},
        {DeviceFamily::KR, "5.5", Null, McuClass::Unknown},
        {DeviceFamily::KR, "6.37", Null, McuClass::Unknown},
        {DeviceFamily::KR, "6.38", Null, McuClass::Tiva},
        {DeviceFamily::KR, "6.4", Null, McuClass::Tiva},
        {DeviceFamily::KR, "6.100", Null, McuClass::Unknown},
        {DeviceFamily::KR, "10", Null, McuClass::Tiva},
        {DeviceFamily::KR, ".5", Null, McuClass::Stellaris},
        {DeviceFamily::KR, "5.", Null, McuClass::Stellaris},
        {DeviceFamily::KR, "00006.3800000000000000000000000000000001", Null, McuClass::Tiva},
        // versions that do not parse
        {DeviceFamily::KR, "V6.38", Null, McuClass::Unknown},
        {DeviceFamily::KR, " 6.38", Null, McuClass::Unknown},
        {DeviceFamily::KR, "6.38 ", Null, McuClass::Unknown},
        {DeviceFamily::KR, "6.38-2", Null, McuClass::Unknown},
        {DeviceFamily::KR, "6,38", Null, McuClass::Unknown},
        {DeviceFamily::KR, "-1.0", Null, McuClass::Unknown},
        {DeviceFamily::KR, "+7", Null, McuClass::Unknown},
        {DeviceFamily::KR, "7e1", Null, McuClass::Unknown},
        {DeviceFamily::KR, "6.3.8", Null, McuClass::Unknown},
        {DeviceFamily::KR, ".", Null, McuClass::Unknown},
        {DeviceFamily::KR, "", Null, McuClass::Unknown},
        {DeviceFamily::KR, "   ", Null, McuClass::Unknown},
        {DeviceFamily::KR, Null, Null, McuClass::Unknown},
        {DeviceFamily::KR, "\xD9\xA6.38", Null, McuClass::Unknown}, // Arabic-Indic six
        // TL
        {DeviceFamily::TL, "4.77", Null, McuClass::Stellaris},
        {DeviceFamily::TL, "4.78", Null, McuClass::Tiva},
        {DeviceFamily::TL, "4.77x", Null, McuClass::Unknown},
        // families without a rule
        {DeviceFamily::QX, "1.0", Null, McuClass::Unknown},
        {DeviceFamily::NX, "9.99", Null, McuClass::Unknown},
        {static_cast<DeviceFamily>(7), "1.0", Null, McuClass::Unknown},
        {DeviceFamily::QX, "1.0", "R2", McuClass::Stellaris},
        // the variant decides first, and only when it can
        {DeviceFamily::KR, "5.00", "t4", McuClass::Tiva},
        {DeviceFamily::KR, "5.00", "r3x", McuClass::Tiva},
        {DeviceFamily::KR, "5.00", "R", McuClass::Stellaris},
        {DeviceFamily::KR, "5.00", "R4", McuClass::Stellaris},
        {DeviceFamily::KR, "5.00", "", McuClass::Stellaris},
        {DeviceFamily::KR, "7.00", "r2", McuClass::Stellaris},
        {DeviceFamily::KR, "garbage", "T", McuClass::Tiva},
        {DeviceFamily::TL, "5.0", "X", McuClass::Tiva},
    };
    for (const auto& c : cases)
    {
        EXPECT_STREQ(Name(McuClassDetector::Detect(c.family, c.version, c.variant)), Name(c.expected))
            << "family " << static_cast<int>(c.family) << ", version " << Show(c.version) << ", variant "
            << Show(c.variant);
    }
}

TEST(McuClassDetector, DetectTargetReadsTheFamilyCodeFirst)
{
    struct Case
    {
        Text code;
        Text version;
        Text variant;
        McuClass expected;
    };
    const Case cases[] = {
        {"kr", "6.38", Null, McuClass::Tiva},   {"Kr", "6.38", Null, McuClass::Tiva},
        {"KR", "6.38", Null, McuClass::Tiva},   {"KR", "5.0", Null, McuClass::Stellaris},
        {"tl", "4.78", Null, McuClass::Tiva},   {"qx", "1.0", "R2", McuClass::Stellaris},
        {"Nx", "1.0", Null, McuClass::Unknown}, {"KR-", "6.38", Null, McuClass::Unknown},
        {"K", "6.38", Null, McuClass::Unknown}, {" KR", "6.38", Null, McuClass::Unknown},
        {"", "6.38", "T", McuClass::Unknown},   {Null, "6.38", "T", McuClass::Unknown},
        {"XX", "5.0", "R2", McuClass::Unknown},
    };
    for (const auto& c : cases)
    {
        EXPECT_STREQ(Name(McuClassDetector::DetectTarget(c.code, c.version, c.variant)), Name(c.expected))
            << "code " << Show(c.code) << ", version " << Show(c.version) << ", variant " << Show(c.variant);
    }
}

TEST(McuClassDetector, DetectFromVariantLooksAtTheFirstTwoCharacters)
{
    const std::pair<std::string_view, McuClass> cases[] = {
        {"R2", McuClass::Stellaris}, {"r2x", McuClass::Stellaris}, {"R3", McuClass::Tiva},
        {"t", McuClass::Tiva},       {"T4", McuClass::Tiva},       {"R", McuClass::Unknown},
        {"R4", McuClass::Unknown},   {"", McuClass::Unknown},      {"2R", McuClass::Unknown},
    };
    for (const auto& [variant, expected] : cases)
        EXPECT_STREQ(Name(McuClassDetector::DetectFromVariant(variant)), Name(expected)) << variant;
}

TEST(McuClassDetector, TryExtractVariantSuffixTakesTheFirstMatchingCandidate)
{
    const std::pair<Text, Text> cases[] = {
        {"KR-131T4", "T4"}, {"KR-131-t4", "T4"}, {"KR-131R2", "R2"}, {"KR-131-r3", "R3"},
        {"KR-131T", "T"},   {"KR-131ST", "T"},   {"kr-131-t", "T"},  {"KR-131R4", Null},
        {"QX-360", Null},   {"", Null},          {Null, Null},
    };
    for (const auto& [model, expected] : cases)
        EXPECT_EQ(McuClassDetector::TryExtractVariantSuffix(model), expected) << Show(model);
}

TEST(McuClassDetector, RequiresFullSizeTivaOnlyForKrBetweenTheBoundaries)
{
    struct Case
    {
        DeviceFamily family;
        Text version;
        bool expected;
    };
    const Case cases[] = {
        {DeviceFamily::KR, "5.49", false},  {DeviceFamily::KR, "5.50", true},
        {DeviceFamily::KR, "8.17", true},   {DeviceFamily::KR, "8.18", false},
        {DeviceFamily::KR, "8.180", false}, {DeviceFamily::KR, "v7", false},
        {DeviceFamily::KR, Null, false},    {DeviceFamily::TL, "6.0", false},
        {DeviceFamily::QX, "6.0", false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(McuClassDetector::RequiresFullSizeTiva(c.family, c.version), c.expected)
            << "family " << static_cast<int>(c.family) << ", version " << Show(c.version);
    }
}

TEST(McuClassDetector, FromFwtTextContentReadsTheFirstNonBlankLetter)
{
    const std::pair<Text, McuClass> cases[] = {
        {"Stellaris", McuClass::Stellaris},
        {"stellaris", McuClass::Stellaris},
        {"   tiva", McuClass::Tiva},
        {"\xC2\xA0\xE3\x80\x80Tm4c", McuClass::Tiva}, // no-break and ideographic spaces
        {"\t\r\nS\n", McuClass::Stellaris},
        {"", McuClass::Unknown},
        {"   ", McuClass::Unknown},
        {Null, McuClass::Unknown},
        {"x123", McuClass::Unknown},
        {"\xE2\x80\x8BTiva", McuClass::Unknown}, // a zero-width space is not white space
    };
    for (const auto& [text, expected] : cases)
        EXPECT_STREQ(Name(McuClassDetector::FromFwtTextContent(text)), Name(expected)) << Show(text);
}

TEST(McuClassDetector, InferForLegacyDeviceAssumesTheOlderGenerationForKrAndTl)
{
    EXPECT_EQ(McuClassDetector::InferForLegacyDevice(DeviceFamily::KR), McuClass::Stellaris);
    EXPECT_EQ(McuClassDetector::InferForLegacyDevice(DeviceFamily::TL), McuClass::Stellaris);
    EXPECT_EQ(McuClassDetector::InferForLegacyDevice(DeviceFamily::QX), McuClass::Unknown);
    EXPECT_EQ(McuClassDetector::InferForLegacyDevice(DeviceFamily::NX), McuClass::Unknown);
}

TEST(McuClassDetector, TryParseVersionGivesExactValues)
{
    const auto parse = [](std::string_view text) { return *McuClassDetector::TryParseVersion(text); };
    EXPECT_EQ(parse("6.4"), parse("6.40"));
    EXPECT_EQ(parse("006.4"), parse("6.4"));
    EXPECT_EQ(parse("5."), parse("5"));
    EXPECT_EQ(parse(".5"), parse("0.5"));
    EXPECT_EQ(parse("0"), ExactDecimal());
    EXPECT_LT(parse("6.100"), parse("6.38"));
    EXPECT_LT(parse("6.3"), parse("6.38"));
    EXPECT_LT(parse("9.99"), parse("10"));
    EXPECT_GT(parse("123456789012345678901234567890.1"), parse("123456789012345678901234567890.09"));
    EXPECT_EQ(parse("6.100").ToString(), "6.1");
    EXPECT_EQ(parse("0010.500").ToString(), "10.5");
    EXPECT_EQ(parse(".0").ToString(), "0");
    EXPECT_FALSE(McuClassDetector::TryParseVersion(std::nullopt));
    EXPECT_FALSE(McuClassDetector::TryParseVersion("1 000"));
    EXPECT_FALSE(McuClassDetector::TryParseVersion("1,000.5"));
}

TEST(McuClassDetector, ConstantsAreTheBoundaries)
{
    EXPECT_EQ(McuClassDetector::TlBoundary().ToString(), "4.77");
    EXPECT_EQ(McuClassDetector::KrLowerBoundary().ToString(), "5.49");
    EXPECT_EQ(McuClassDetector::KrUpperBoundary().ToString(), "6.38");
    EXPECT_EQ(McuClassDetector::FullSizeTivaBoundary().ToString(), "8.18");
    EXPECT_EQ(McuClassDetector::VariantSuffixCandidates,
              (std::array<std::string_view, 4>{"T4", "R2", "R3", "T"}));
}

} // namespace

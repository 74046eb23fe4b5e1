#include "records/models/McuMetadata.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using orvik::records::CaseInsensitiveStringMap;
using orvik::records::McuMetadata;
using orvik::records::XmlAttribute;

std::optional<McuMetadata> FromAttributes(std::vector<XmlAttribute> attributes)
{
    return McuMetadata::FromFwtAttributes(attributes);
}

TEST(McuMetadata, SizeValuesAreDigitsWithAnOptionalUnitThatNeverScales)
{
    const std::pair<std::string_view, std::optional<std::int32_t>> cases[] = {
        {"1024KB", 1024},
        {" 256 kb ", 256},
        {"1MB", 1},
        {"512", 512},
        {"0", 0},
        {"007Kb", 7},
        {"2147483647", 2147483647},
        {"\xC2\xA0"
         "64\xE2\x80\x80mb\t",
         64},
        {"2147483648", std::nullopt},
        {"99999999999", std::nullopt},
        {"1.5MB", std::nullopt},
        {"KB", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"large", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1 GB", std::nullopt},
        {"1KBKB", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(McuMetadata::TryParseSizeKb(value), expected) << '"' << value << '"';
}

TEST(McuMetadata, RecognisedAttributesIgnoreCaseAndTheRestAreKeptInOrder)
{
    const auto metadata = FromAttributes({{"FLASH", "1024KB"},
                                          {"sram", "  256 kb "},
                                          {"mcuId0", "0x10"},
                                          {"MCUID1", "0x20"},
                                          {"rev", "B"},
                                          {"Pkg", "QFP"},
                                          {"REV", "C"}});
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->McuId0, "0x10");
    EXPECT_EQ(metadata->McuId1, "0x20");
    EXPECT_EQ(metadata->FlashKb, 1024);
    EXPECT_EQ(metadata->SramKb, 256);
    ASSERT_TRUE(metadata->ExtraAttributes);
    const std::vector<CaseInsensitiveStringMap::Entry> extra(metadata->ExtraAttributes->begin(),
                                                             metadata->ExtraAttributes->end());
    EXPECT_EQ(extra, (std::vector<CaseInsensitiveStringMap::Entry>{{"rev", "C"}, {"Pkg", "QFP"}}));
    ASSERT_NE(metadata->ExtraAttributes->Find("PKG"), nullptr);
    EXPECT_EQ(*metadata->ExtraAttributes->Find("PKG"), "QFP");
}

TEST(McuMetadata, BuildingFromAttributes)
{
    {
        const auto metadata = FromAttributes({{"mcuId0", "0x10"}, {"rev", "B"}});
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->McuId0, "0x10");
        EXPECT_EQ(metadata->McuId1, std::nullopt);
        EXPECT_EQ(metadata->FlashKb, std::nullopt);
        ASSERT_TRUE(metadata->ExtraAttributes);
        EXPECT_EQ(metadata->ExtraAttributes->Size(), 1u);
        EXPECT_EQ(*metadata->ExtraAttributes->Find("rev"), "B");
    }
    {
        const auto metadata = FromAttributes({{"FLASH", "1MB"}});
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->FlashKb, 1);
        EXPECT_EQ(metadata->ExtraAttributes, nullptr);
    }
    {
        // A later attribute of the same name replaces the earlier one, also with no number.
        const auto metadata = FromAttributes({{"FLASH", "512"}, {"flash", "lots"}, {"mcuID0", "a"}});
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->FlashKb, std::nullopt);
    }
    // Nothing recognised and nothing else: no record, also when a size held no number.
    EXPECT_EQ(FromAttributes({{"FLASH", "large"}}), std::nullopt);
    EXPECT_EQ(FromAttributes({{"FLASH", "large"}, {"SRAM", ""}}), std::nullopt);
    EXPECT_EQ(FromAttributes({}), std::nullopt);
    // An empty identifier is still a value.
    EXPECT_NE(FromAttributes({{"mcuID1", ""}}), std::nullopt);
}

TEST(McuMetadata, EqualityComparesTheMapByIdentity)
{
    const auto map = std::make_shared<const CaseInsensitiveStringMap>();
    const McuMetadata a{"0x10", std::nullopt, 1024, std::nullopt, map};
    EXPECT_EQ(a, (McuMetadata{"0x10", std::nullopt, 1024, std::nullopt, map}));
    EXPECT_NE(a, (McuMetadata{"0x10", std::nullopt, 1024, std::nullopt,
                              std::make_shared<const CaseInsensitiveStringMap>()}));
    EXPECT_NE(a, (McuMetadata{"0x10", std::nullopt, 1024, 0, map}));
    EXPECT_NE(a, (McuMetadata{"0x10", "", 1024, std::nullopt, map}));
    EXPECT_EQ((McuMetadata{std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr}),
              (McuMetadata{std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr}));
    // Two readings of the same element give two maps, so they differ.
    EXPECT_NE(FromAttributes({{"rev", "B"}}), FromAttributes({{"rev", "B"}}));
    EXPECT_EQ(FromAttributes({{"FLASH", "8"}}), FromAttributes({{"flash", "8 KB"}}));
}

TEST(McuMetadata, TextForm)
{
    EXPECT_EQ((McuMetadata{"0x10", std::nullopt, 1024, std::nullopt, nullptr}).ToString(),
              "McuMetadata { McuId0 = 0x10, McuId1 = , FlashKb = 1024, SramKb = , ExtraAttributes =  }");
    EXPECT_EQ(FromAttributes({{"rev", "B"}, {"pkg", "QFP"}})->ToString(),
              "McuMetadata { McuId0 = , McuId1 = , FlashKb = , SramKb = , ExtraAttributes = { rev = B, pkg = "
              "QFP } }");
}

} // namespace

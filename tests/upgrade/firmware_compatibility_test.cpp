#include "upgrade/FirmwareFileParser.h"
#include "upgrade/FirmwareFileValidator.h"
#include "upgrade/FirmwareUpgradeProgress.h"
#include "upgrade/PreFlightResult.h"

#include "support/FirmwareImageBuilder.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvik::records::DeviceFamily;
using orvik::records::McuMetadata;
using orvik::test::FirmwareImageBuilder;
using orvik::upgrade::CompatibilityLevel;
using orvik::upgrade::FirmwareCompatibilityResult;
using orvik::upgrade::FirmwareFile;
using orvik::upgrade::FirmwareFileParser;
using orvik::upgrade::FirmwareFileValidator;
using orvik::upgrade::FirmwareUpgradeProgress;
using orvik::upgrade::PreFlightResult;
using orvik::upgrade::UpgradeStage;
using orvik::upgrade::WarningList;

using Text = std::optional<std::string>;
constexpr std::nullopt_t Null = std::nullopt;

// An image file with these header values, read by the parser like any other.
std::shared_ptr<const FirmwareFile> ImageOf(std::initializer_list<std::string_view> fields)
{
    auto file = FirmwareFileParser::Parse(FirmwareImageBuilder().Fields(fields).EndHeader().Filler(16).Build());
    EXPECT_NE(file, nullptr);
    return file;
}

std::optional<McuMetadata> Flash(std::optional<std::int32_t> kb)
{
    McuMetadata metadata;
    metadata.McuId0 = "0x10";
    metadata.FlashKb = kb;
    return metadata;
}

const std::string FullSizeWarning = "Firmware V8.10 requires a full-sized TIVA chip (TM4C1294NCPDT). KR firmware below "
                                    "V8.18 cannot run on half-sized TIVA devices.";
const std::string Downgrade820To810 = "This is a firmware downgrade from V8.20 to V8.10.";

struct CompatibilityCase
{
    std::string name;
    std::shared_ptr<const FirmwareFile> image;
    std::string deviceModel;
    Text deviceVersion;
    DeviceFamily family;
    std::optional<McuMetadata> metadata;
    CompatibilityLevel level;
    WarningList texts;
};

std::vector<CompatibilityCase> Cases()
{
    const auto kr131 = [](std::string_view version) { return ImageOf({std::string(version) + "-1", "KR", "131"}); };
    return {
        {"model prefix and family compare ignoring case", ImageOf({"KR", "131"}), "kr-131", Null, DeviceFamily::KR,
         Null, CompatibilityLevel::Compatible, {}},
        {"a model without a known prefix skips the family", ImageOf({"TL", "131"}), "131", Null, DeviceFamily::KR, Null,
         CompatibilityLevel::Compatible, {}},
        {"another family's prefix is incompatible", ImageOf({"KR", "131"}), "TL-131", Null, DeviceFamily::TL, Null,
         CompatibilityLevel::Incompatible, {"Firmware is for model KR-131 but device is TL-131."}},
        {"an image without a model field is incompatible", ImageOf({"KR"}), "KR-131", Null, DeviceFamily::KR, Null,
         CompatibilityLevel::Incompatible, {"Firmware is for model KR- but device is KR-131."}},
        {"an image without a family is incompatible", ImageOf({"131"}), "KR-131", Null, DeviceFamily::KR, Null,
         CompatibilityLevel::Incompatible, {"Firmware is for model - but device is KR-131."}},
        {"a suffix after the model digits is part of the model", ImageOf({"KR", "131T"}), "KR-131T", Null,
         DeviceFamily::KR, Null, CompatibilityLevel::Incompatible,
         {"Firmware is for model KR-131 but device is KR-131T."}},
        {"a device on 6.00 has no known class", kr131("8.10"), "KR-131", "6.00", DeviceFamily::KR, Null,
         CompatibilityLevel::Compatible, {}},
        {"Stellaris firmware on a TIVA device warns and is a downgrade", kr131("5.40"), "KR-131", "6.40",
         DeviceFamily::KR, Null, CompatibilityLevel::CompatibleWithWarnings,
         {"Firmware V5.40 is for Stellaris hardware but device appears to be TIVA (current firmware V6.40). This may "
          "brick the device.",
          "This is a firmware downgrade from V6.40 to V5.40."}},
        {"TIVA firmware on a Stellaris device warns", kr131("8.20"), "KR-131", "5.00", DeviceFamily::KR, Null,
         CompatibilityLevel::CompatibleWithWarnings,
         {"Firmware V8.20 is for TIVA hardware but device appears to be Stellaris (current firmware V5.00). This may "
          "brick the device."}},
        {"a full-size image with the flash unknown warns", kr131("8.10"), "KR-131", "8.20", DeviceFamily::KR, Null,
         CompatibilityLevel::CompatibleWithWarnings, {FullSizeWarning, Downgrade820To810}},
        {"metadata without a flash size counts as unknown", kr131("8.10"), "KR-131", "8.20", DeviceFamily::KR,
         Flash(Null), CompatibilityLevel::CompatibleWithWarnings, {FullSizeWarning, Downgrade820To810}},
        {"a full-size image on 512 KB of flash is incompatible", kr131("8.10"), "KR-131", "8.20", DeviceFamily::KR,
         Flash(512), CompatibilityLevel::Incompatible,
         {"Firmware V8.10 requires a 1024KB TIVA chip (TM4C1294NCPDT) but the device reports only 512KB flash "
          "(TM4C1294KCPDT). Flashing this firmware would brick the device."}},
        {"a full-size image on 1024 KB of flash only downgrades", kr131("8.10"), "KR-131", "8.20", DeviceFamily::KR,
         Flash(1024), CompatibilityLevel::CompatibleWithWarnings, {Downgrade820To810}},
        {"the full-size rule is the KR family's alone", ImageOf({"8.10-1", "TL", "131"}), "TL-131", "8.20",
         DeviceFamily::TL, Flash(512), CompatibilityLevel::CompatibleWithWarnings, {Downgrade820To810}},
        {"8.2 is newer than 8.18", kr131("8.18"), "KR-131", "8.2", DeviceFamily::KR, Null,
         CompatibilityLevel::CompatibleWithWarnings, {"This is a firmware downgrade from V8.2 to V8.18."}},
        {"equal versions are no downgrade", kr131("8.20"), "KR-131", "8.2", DeviceFamily::KR, Null,
         CompatibilityLevel::Compatible, {}},
        {"without a device version nothing warns", kr131("5.40"), "KR-131", Null, DeviceFamily::KR, Null,
         CompatibilityLevel::Compatible, {}},
        {"a device version that does not parse switches the version rules off", kr131("5.40"), "KR-131", "V6.40",
         DeviceFamily::KR, Null, CompatibilityLevel::Compatible, {}},
    };
}

TEST(FirmwareFileValidator, GivesTheVerdictAndTextsOfEachRule)
{
    for (const CompatibilityCase& c : Cases())
    {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.image, nullptr);
        const FirmwareCompatibilityResult result =
            FirmwareFileValidator::CheckCompatibility(*c.image, c.deviceModel, c.deviceVersion, c.family, c.metadata);
        EXPECT_EQ(result.Level, c.level) << result;
        ASSERT_NE(result.Warnings, nullptr);
        EXPECT_EQ(*result.Warnings, c.texts);
        const bool modelRuleFailed = !c.texts.empty() && c.texts[0].starts_with("Firmware is for model ");
        EXPECT_EQ(FirmwareFileValidator::IsCompatible(*c.image, c.deviceModel), !modelRuleFailed);
    }
}

TEST(FirmwareFileValidator, ModelNumbersLoseEveryKnownPrefix)
{
    const struct
    {
        const char* model;
        const char* normalized;
        Text prefix;
    } cases[] = {
        {"kr-131", "131", "KR"}, {"KR-131T", "131T", "KR"}, {"nx-kr-7", "7", "NX"},
        {"131", "131", Null},   {"XKR-131", "X131", Null},  {"KKR--131", "K-131", Null},
        {"", "", Null},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(FirmwareFileValidator::NormalizeModelNumber(c.model), c.normalized) << c.model;
        EXPECT_EQ(FirmwareFileValidator::ExtractFamilyPrefix(c.model), c.prefix) << c.model;
    }
}

TEST(UpgradeRecords, ProgressComparesAllFiveValuesAndShowsTheStageByName)
{
    const FirmwareUpgradeProgress report{UpgradeStage::FlashUpgrade, 20, 24, 83, "FlashUpgrade: block 20/24"};
    EXPECT_EQ(report, (FirmwareUpgradeProgress{UpgradeStage::FlashUpgrade, 20, 24, 83, "FlashUpgrade: block 20/24"}));
    EXPECT_NE(report, (FirmwareUpgradeProgress{UpgradeStage::FlashUpgrade, 20, 24, 83, "flashUpgrade: block 20/24"}));
    EXPECT_NE(report, (FirmwareUpgradeProgress{UpgradeStage::BootloaderUpgrade, 20, 24, 83, *report.StatusMessage}));
    EXPECT_EQ(report.ToString(), "FirmwareUpgradeProgress { Stage = FlashUpgrade, CurrentBlock = 20, TotalBlocks = 24, "
                                 "PercentComplete = 83, StatusMessage = FlashUpgrade: block 20/24 }");
}

TEST(UpgradeRecords, PreFlightResultComparesImageAndWarningsByIdentity)
{
    const auto image = ImageOf({"KR", "131"});
    const auto warnings = std::make_shared<const WarningList>(WarningList{"Firmware V8.10 ..."});
    const auto address = [](const char* text) { return boost::asio::ip::make_address_v4(text); };
    const PreFlightResult result{image, CompatibilityLevel::Compatible, warnings, address("192.168.1.10"),
                                 address("255.255.255.0"), "00:11:22:33:44:55"};

    PreFlightResult same = result;
    same.LocalIp = address("192.168.1.10");
    EXPECT_EQ(result, same);

    PreFlightResult otherImage = result;
    otherImage.Firmware = ImageOf({"KR", "131"});
    EXPECT_NE(result, otherImage);

    PreFlightResult otherList = result;
    otherList.Warnings = std::make_shared<const WarningList>(*warnings);
    EXPECT_NE(result, otherList);

    PreFlightResult otherMac = result;
    otherMac.DeviceMac = "00:11:22:33:44:55 ";
    EXPECT_NE(result, otherMac);

    EXPECT_EQ(result.ToString(), "PreFlightResult { Firmware = FirmwareFile, Compatibility = Compatible, Warnings = "
                                 "[Firmware V8.10 ...], LocalIp = 192.168.1.10, SubnetMask = 255.255.255.0, "
                                 "DeviceMac = 00:11:22:33:44:55 }");
}

} // namespace

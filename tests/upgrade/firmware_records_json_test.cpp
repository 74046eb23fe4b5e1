#include "upgrade/FirmwareManifestJson.h"
#include "upgrade/FirmwareRepository.h"
#include "upgrade/FirmwareUpdateInfoJson.h"
#include "upgrade/FirmwareUpgradeProgressJson.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using orvik::json::JsonError;
using orvik::json::ReadJson;
using orvik::json::ToJson;
using orvik::records::McuClass;
using orvik::upgrade::FirmwareManifest;
using orvik::upgrade::FirmwareManifestEntry;
using orvik::upgrade::FirmwareRepository;
using orvik::upgrade::FirmwareUpdateInfo;
using orvik::upgrade::FirmwareUpdateInfoArray;
using orvik::upgrade::FirmwareUpgradeProgress;
using orvik::upgrade::UpgradeStage;

// The manifest as the firmware server sends it, and as the service writes it back. Like every
// string the service writes, a time's offset sign passes the escaping ("+" as \u002B); a zero
// offset is +00:00, never Z.
struct Golden
{
    const char* name;
    const char* document;
    const char* written;
};

const Golden ManifestGoldens[] = {
    {"a Z time, document order, escaping and nulls",
     R"({"lastUpdated":"2025-01-15T10:30:00Z","schemaVersion":2,"devices":{)"
     R"("TL-131":{"latestVersion":"4.80","firmwareUrl":"https://fw.example/tl131.bin","mcuClass":"tiva"},)"
     R"("KR-131T4":{"minVersion":"6.38","latestVersion":"8.20","mcuClass":"Tiva","hardwareRevision":"B",)"
     R"("firmwareType":"12","firmwareUrl":"https://fw.example/kr?a=1&b=2+3","sha256":"AB12",)"
     R"("sizeBytes":1048576,"releaseNotes":"<b>New</b> 'x' \"y\" `z` \u00e9","requiresFactoryReset":true},)"
     R"("kr-131":{"latestVersion":null,"firmwareUrl":null,"mcuClass":"Stellaris"}}})",
     R"({"schemaVersion":2,"lastUpdated":"2025-01-15T10:30:00\u002B00:00","devices":{)"
     R"("TL-131":{"latestVersion":"4.80","mcuClass":"Tiva","hardwareRevision":null,"firmwareType":null,)"
     R"("firmwareUrl":"https://fw.example/tl131.bin","sha256":"","sizeBytes":0,"releaseNotes":null,)"
     R"("requiresFactoryReset":false,"minVersion":null},)"
     R"("KR-131T4":{"latestVersion":"8.20","mcuClass":"Tiva","hardwareRevision":"B","firmwareType":"12",)"
     R"("firmwareUrl":"https://fw.example/kr?a=1\u0026b=2\u002B3","sha256":"AB12","sizeBytes":1048576,)"
     R"("releaseNotes":"\u003Cb\u003ENew\u003C/b\u003E \u0027x\u0027 \u0022y\u0022 \u0060z\u0060 \u00E9",)"
     R"("requiresFactoryReset":true,"minVersion":"6.38"},)"
     R"("kr-131":{"latestVersion":null,"mcuClass":"Stellaris","hardwareRevision":null,"firmwareType":null,)"
     R"("firmwareUrl":null,"sha256":"","sizeBytes":0,"releaseNotes":null,"requiresFactoryReset":false,)"
     R"("minVersion":null}}})"},
    {"an offset kept, a half second and no entries", R"({"lastUpdated":"2025-01-15T11:30:00.5+01:00","devices":{}})",
     R"({"schemaVersion":1,"lastUpdated":"2025-01-15T11:30:00.5\u002B01:00","devices":{}})"},
    {"a whole second has no fraction", R"({"lastUpdated":"2025-01-15T11:30:00.000-05:30","devices":{}})",
     R"({"schemaVersion":1,"lastUpdated":"2025-01-15T11:30:00-05:30","devices":{}})"},
};

TEST(FirmwareRecordsJson, AManifestIsWrittenExactlyAndReadsBack)
{
    for (const Golden& g : ManifestGoldens)
    {
        SCOPED_TRACE(g.name);
        const auto manifest = FirmwareRepository::ParseManifest(g.document);
        ASSERT_NE(manifest, nullptr);
        const std::string written = ToJson(*manifest);
        EXPECT_EQ(written, g.written);

        const auto back = ReadJson<FirmwareManifest>(written);
        EXPECT_EQ(ToJson(back), written);
        EXPECT_EQ(back.LastUpdated.OffsetMinutes(), manifest->LastUpdated.OffsetMinutes());
    }
    EXPECT_EQ(ToJson(FirmwareManifest{}), R"({"schemaVersion":1,"lastUpdated":"0001-01-01T00:00:00\u002B00:00","devices":{}})");
    EXPECT_EQ(ToJson(std::shared_ptr<FirmwareManifest>()), "null");
}

TEST(FirmwareRecordsJson, EntriesReadByTheirOwnRules)
{
    const auto entry = ReadJson<FirmwareManifestEntry>(
        R"({"sha256":"","firmwareUrl":"u","latestVersion":"8.20","mcuClass":"tIvA","extra":1})");
    EXPECT_EQ(entry.McuClass, McuClass::Tiva);
    EXPECT_EQ(entry.SizeBytes, 0);
    EXPECT_EQ(entry.HardwareRevision, std::nullopt);
    EXPECT_EQ(ReadJson<FirmwareManifestEntry>(R"({"latestVersion":"1","firmwareUrl":"u","sha256":"","mcuClass":1})")
                  .McuClass,
              McuClass::Stellaris);

    const char* refused[] = {
        R"({"latestVersion":"8.20","firmwareUrl":"u"})",                        // no sha256
        R"({"latestVersion":"8.20","sha256":""})",                              // no firmwareUrl
        R"({"firmwareUrl":"u","sha256":""})",                                   // no latestVersion
        R"({"latestVersion":"1","firmwareUrl":"u","sha256":"","mcuClass":"ARM"})", // no such member
        R"({"latestVersion":"1","firmwareUrl":"u","sha256":"","sizeBytes":"5"})",  // a string for a number
        R"({"latestVersion":"1","firmwareUrl":"u","sha256":"","requiresFactoryReset":1})",
    };
    for (const char* text : refused)
        EXPECT_THROW(ReadJson<FirmwareManifestEntry>(text), JsonError) << text;
}

TEST(FirmwareRecordsJson, ProgressWritesTheStageByNameAndReadsItInAnyForm)
{
    const FirmwareUpgradeProgress complete{UpgradeStage::Complete, 0, 0, 100, "Firmware upgrade complete."};
    const std::string written = ToJson(complete);
    EXPECT_EQ(written, R"({"stage":"Complete","currentBlock":0,"totalBlocks":0,"percentComplete":100,)"
                       R"("statusMessage":"Firmware upgrade complete."})");
    EXPECT_EQ(ReadJson<FirmwareUpgradeProgress>(written), complete);

    const struct
    {
        const char* json;
        FirmwareUpgradeProgress read;
    } cases[] = {
        {R"({"stage":"rebooting"})", {UpgradeStage::Rebooting, 0, 0, 0, std::nullopt}},
        {R"({"stage":4,"currentBlock":20,"totalBlocks":24,"percentComplete":83})",
         {UpgradeStage::FirmwareAppUpgrade, 20, 24, 83, std::nullopt}},
        {R"({"statusMessage":"Parsing firmware file...","Stage":7})",
         {UpgradeStage::PreFlightCheck, 0, 0, 0, "Parsing firmware file..."}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadJson<FirmwareUpgradeProgress>(c.json), c.read) << c.json;
    EXPECT_EQ(ToJson(FirmwareUpgradeProgress{UpgradeStage::Failed, 3, 24, 12, std::nullopt}),
              R"({"stage":"Failed","currentBlock":3,"totalBlocks":24,"percentComplete":12,"statusMessage":null})");

    for (const char* text : {R"({"stage":"Done"})", R"({"currentBlock":"1"})", R"({"stage":null})"})
        EXPECT_THROW(ReadJson<FirmwareUpgradeProgress>(text), JsonError) << text;
}

TEST(FirmwareRecordsJson, UpdateInformationWritesEveryMemberAndReadsBack)
{
    const FirmwareUpdateInfo info{"KR-131", "8.20", "8.18", "https://fw.example/kr131.bin?x=1&y=2", "12", "ab",
                                  1048576, "Fixes", true};
    const std::string written = ToJson(info);
    EXPECT_EQ(written, R"({"modelNumber":"KR-131","availableVersion":"8.20","currentVersion":"8.18",)"
                       R"("downloadUrl":"https://fw.example/kr131.bin?x=1\u0026y=2","firmwareType":"12",)"
                       R"("sha256":"ab","sizeBytes":1048576,"releaseNotes":"Fixes","requiresFactoryReset":true,)"
                       R"("localFilePath":null})");
    EXPECT_EQ(ReadJson<FirmwareUpdateInfo>(written), info);
    EXPECT_EQ(ReadJson<FirmwareUpdateInfo>("{}"), FirmwareUpdateInfo{});
    EXPECT_EQ(ToJson(FirmwareUpdateInfo{}),
              R"({"modelNumber":null,"availableVersion":null,"currentVersion":null,"downloadUrl":null,)"
              R"("firmwareType":null,"sha256":null,"sizeBytes":0,"releaseNotes":null,)"
              R"("requiresFactoryReset":false,"localFilePath":null})");

    EXPECT_EQ(ToJson(FirmwareUpdateInfoArray{}), "[]");
    const std::string array = ToJson(FirmwareUpdateInfoArray{info, std::nullopt});
    EXPECT_EQ(array, "[" + written + ",null]");
    EXPECT_EQ(ReadJson<FirmwareUpdateInfoArray>(array), (FirmwareUpdateInfoArray{info, std::nullopt}));
}

} // namespace

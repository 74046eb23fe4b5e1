// Update checks: versions as (major, minor) pairs, the entry a device fits, the manifest from the
// https server or the cache, and the image an update information describes.
#include "FirmwareServerFixture.h"

#include "records/models/QuorvexDevice.h"
#include "support/TestNames.h"
#include "upgrade/FirmwareUpdateChecker.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::upgrade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::DeviceFamily;
using records::McuClass;
using test::ManifestDocument;
using test::Sha256Hex;
using test::WriteFileText;
using ::testing::Contains;
using ::testing::IsEmpty;

struct VersionCase
{
    std::string name;
    std::optional<std::string> available;
    std::optional<std::string> current;
    bool newer;
};

class IsNewerVersionTest : public ::testing::TestWithParam<VersionCase>
{
};

TEST_P(IsNewerVersionTest, Case)
{
    EXPECT_EQ(FirmwareUpdateChecker::IsNewerVersion(GetParam().available, GetParam().current), GetParam().newer);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, IsNewerVersionTest,
    ::testing::Values(VersionCase{"5 49 is not newer than itself", "5.49", "5.49", false},
                      VersionCase{"5 50 is newer than 5 49", "5.50", "5.49", true},
                      VersionCase{"5 10 is newer than 5 9", "5.10", "5.9", true},
                      VersionCase{"5 99 is not newer than 6", "5.99", "6", false},
                      VersionCase{"Nothing is newer than a device version with text after its minor", "5.50",
                                  "5.49-3", false},
                      VersionCase{"Three numbers never read", "1.2.3", "1.1", false},
                      VersionCase{"A leading letter is skipped", "V6.38", "6.37", true},
                      VersionCase{"A null offer is no update", std::nullopt, "5.49", false},
                      VersionCase{"An offer without digits is no update", "latest", "5.49", false}),
    test::NameMember());

std::shared_ptr<records::QuorvexDevice> CheckedDevice(std::optional<std::string> model, std::optional<std::string> version,
                                               McuClass mcu, DeviceFamily family = DeviceFamily::KR)
{
    auto device = std::make_shared<records::QuorvexDevice>();
    device->SetModelNumber(std::move(model));
    device->SetFirmwareVersion(std::move(version));
    device->SetMcuClass(mcu);
    device->SetFamily(family);
    return device;
}

class FirmwareUpdateCheckerTest : public test::FirmwareServerFixture
{
protected:
    static constexpr std::string_view Image = "KR-131T4 image";

    std::string Manifest() const
    {
        return ManifestDocument(
            2, {{"KR-131", "8.20", "Stellaris", Address("/firmware/kr/stellaris.bin"), Sha256Hex("stellaris")},
                {"KR-131T4", "8.18", "Tiva", Address("/firmware/kr/tiva.bin"), Sha256Hex(Image)}});
    }

    std::shared_ptr<FirmwareRepository> repository_ = MakeRepository();
    FirmwareUpdateChecker checker_{repository_, loggers_};
};

TEST_F(FirmwareUpdateCheckerTest, AMatchUnderASuffixedKeyKeepsTheDevicesModelAndFetchesThatEntrysImage)
{
    Serve("/firmware/firmware.json", Manifest());
    Serve("/firmware/kr/tiva.bin", std::string(Image));
    const auto tiva = CheckedDevice("KR-131", "8.10", McuClass::Tiva);

    const auto info = Run(checker_.CheckForUpdateAsync(*tiva, {}));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->ModelNumber, "KR-131");
    EXPECT_EQ(info->AvailableVersion, "8.18");
    EXPECT_EQ(info->CurrentVersion, "8.10");
    EXPECT_EQ(info->DownloadUrl, Address("/firmware/kr/tiva.bin"));
    EXPECT_EQ(info->LocalFilePath, std::nullopt) << "not downloaded yet";

    // The bare key KR-131 lists the other microcontroller's image; the information's own entry
    // is the one fetched.
    const auto path = Run(checker_.DownloadFirmwareAsync(*info, {}));
    EXPECT_EQ(path, (Cache() / "kr" / "tiva.bin").string());

    const auto manifest = repository_->LoadCachedManifest();
    ASSERT_NE(manifest, nullptr);
    const auto again = checker_.CheckDeviceAgainstManifest(*tiva, *manifest);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->LocalFilePath, path);
    EXPECT_TRUE(FirmwareUpdateChecker::OffersUpdate(*tiva, *manifest));
}

TEST_F(FirmwareUpdateCheckerTest, DevicesTheManifestDoesNotFitHaveNoEntryAndNoUpdate)
{
    WriteFileText(Cache() / "manifest.json", Manifest());
    const auto manifest = repository_->LoadCachedManifest();
    ASSERT_NE(manifest, nullptr);
    struct Row
    {
        std::string name;
        std::shared_ptr<records::QuorvexDevice> device;
        bool known;
    };
    const std::vector<Row> rows{
        {"QX with an unknown class", CheckedDevice("KR-131", "1.0", McuClass::Unknown, DeviceFamily::QX), false},
        {"no model number", CheckedDevice(std::nullopt, "1.0", McuClass::Stellaris), false},
        {"unlisted model", CheckedDevice("TL-200", "1.0", McuClass::Stellaris, DeviceFamily::TL), false},
        {"listed but current", CheckedDevice("KR-131", "8.20", McuClass::Stellaris), true},
        {"listed but no version", CheckedDevice("KR-131", std::nullopt, McuClass::Stellaris), true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FirmwareUpdateChecker::HasManifestEntry(*row.device, *manifest), row.known);
        EXPECT_EQ(checker_.CheckDeviceAgainstManifest(*row.device, *manifest), std::nullopt);
        EXPECT_FALSE(FirmwareUpdateChecker::OffersUpdate(*row.device, *manifest));
    }
}

TEST_F(FirmwareUpdateCheckerTest, AnInformationWhoseEntryIsNotInTheCachedManifestFindsNothing)
{
    WriteFileText(Cache() / "manifest.json", Manifest());
    FirmwareUpdateInfo info{"KR-999", "9.0", "1.0", Address("/firmware/kr/other.bin"), std::nullopt,
                            Sha256Hex("other")};
    EXPECT_EQ(Run(checker_.DownloadFirmwareAsync(info, {})), std::nullopt);
    EXPECT_THAT(LoggedMessages(), Contains("Model KR-999 not found in manifest"));
    EXPECT_THAT(RequestedTargets(), IsEmpty());
}

TEST(FirmwareUpdateCheckerOfflineTest, WithoutServerAndCacheTheCheckGivesNullWithANote)
{
    test::TempDir dir("orvik-fwoffline");
    const test::ScopedEnvironment noSudo("SUDO_USER", nullptr);
    runtime::IoRuntime runtime(1);
    runtime.Start();
    {
        // A port nobody listens on: the connection is refused at once.
        boost::asio::ip::tcp::acceptor probe(runtime.Context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
        const auto port = probe.local_endpoint().port();
        probe.close();
        logging::LoggerFactory loggers;
        auto sink = std::make_shared<test::CapturingLogSink>();
        loggers.SetSink(sink);
        FirmwareRepositoryOptions options;
        options.BaseAddress = "https://127.0.0.1:" + std::to_string(port);
        auto repository = std::make_shared<FirmwareRepository>(std::make_shared<access::DefaultNetworkProvider>(),
                                                               loggers, (dir.Path() / "cache").string(), options);
        FirmwareUpdateChecker checker(repository, loggers);
        const auto device = CheckedDevice("KR-131", "5.49", McuClass::Stellaris);
        EXPECT_EQ(test::RunWithDeadline(runtime, checker.CheckForUpdateAsync(*device, {})), std::nullopt);
        EXPECT_THAT(test::MessagesAt(sink->Entries(), logging::LogLevel::Debug),
                    Contains("No firmware manifest available (remote or cached)"));
    }
    runtime.Stop();
    runtime.Join();
}

} // namespace
} // namespace orvik::upgrade

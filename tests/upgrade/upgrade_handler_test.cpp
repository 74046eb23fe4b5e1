// The firmware queries of the "upgrade." group bound into a method table and driven through the
// JSON-RPC dispatcher: simulated devices on 127.x addresses read afresh for each request, the
// https firmware server and the firmware cache of the shared fixture. Answers are compared as the
// exact text the dispatcher writes.
#include "FirmwareServerFixture.h"

#include "access/comms/CgiCommandClient.h"
#include "access/comms/ConfigPortDetector.h"
#include "access/comms/XmlEndpointClient.h"
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "records/models/QuorvexDevice.h"
#include "service/jsonrpc/IRpcTransport.h"
#include "service/jsonrpc/JsonRpcDispatcher.h"
#include "service/jsonrpc/RpcBinder.h"
#include "sim/DeviceSimulator.h"
#include "sim/LoopbackAddress.h"
#include "support/DiscoveryFakes.h"
#include "support/TestNames.h"
#include "upgrade/FirmwareUpdateChecker.h"
#include "upgrade/rpc/UpgradeHandler.h"
#include "support/ScriptedTransport.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::upgrade {
namespace {

using namespace std::chrono_literals;
using test::ManifestDocument;
using test::Sha256Hex;
using test::WriteFileText;
using Texts = std::vector<std::string>;

using test::ScriptedTransport;

constexpr std::string_view ImageText = "KR-726 image 3.9";
constexpr std::string_view ManifestTarget = "/firmware/firmware.json";

class UpgradeHandlerTest : public test::FirmwareServerFixture
{
protected:
    UpgradeHandlerTest()
    {
        service::RpcBinder binder(methods_);
        handler_.Register(binder);
    }

    // The response line for one request.
    std::string Call(const std::string& method, const std::string& params = "")
    {
        std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
        if (!params.empty())
            line += ",\"params\":" + params;
        line += "}";
        ScriptedTransport transport(line);
        service::JsonRpcDispatcher dispatcher(methods_, transport, loggers_);
        Run(dispatcher.RunAsync({}));
        EXPECT_EQ(transport.Output().size(), 1u);
        return transport.Output().empty() ? "" : transport.Output().front();
    }

    static std::string ResultLine(const std::string& result)
    {
        return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}";
    }

    static std::string ErrorLine(const std::string& text)
    {
        return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error: )" + text + R"("}})";
    }

    static std::string Ip(const sim::SimulatedDevice& device) { return R"({"ip":")" + device.AddressText() + "\"}"; }

    // A simulated KR-726 (Tiva) on firmware `version`.
    sim::SimulatedDevice& AddKr(const std::string& version = "3.4")
    {
        sim::SimulatedDevice& device = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
        device.Model().Update([&](sim::DeviceState& state) { state.Settings.Set("fwver", version); });
        return device;
    }

    void Register(const sim::SimulatedDevice& device)
    {
        auto record = Run(manager_.GetDeviceInfoAsync(device.Address(), {}));
        ASSERT_NE(record, nullptr);
        ASSERT_TRUE(discovery_->AddPromotedDevice(record, "SSDP"));
    }

    std::string ImageUrl() const { return Address("/firmware/kr/kr726.bin"); }

    // KR-726 for Tiva at 3.9, its image at ImageUrl().
    std::string Manifest() const
    {
        return ManifestDocument(2, {{"KR-726", "3.9", "Tiva", ImageUrl(), Sha256Hex(ImageText)}});
    }

    std::string UpdateJson(const std::string& current, const std::string& localPath = "null") const
    {
        return R"({"modelNumber":"KR-726","availableVersion":"3.9","currentVersion":")" + current +
               R"(","downloadUrl":")" + ImageUrl() + R"(","firmwareType":null,"sha256":")" + Sha256Hex(ImageText) +
               R"(","sizeBytes":1024,"releaseNotes":null,"requiresFactoryReset":false,"localFilePath":)" + localPath +
               "}";
    }

    int ManifestRequests() const
    {
        const Texts targets = RequestedTargets();
        return static_cast<int>(std::count(targets.begin(), targets.end(), std::string(ManifestTarget)));
    }

    std::vector<std::string> MessagesStartingWith(std::string_view prefix) const
    {
        std::vector<std::string> found;
        for (const std::string& message : LoggedMessages())
        {
            if (message.starts_with(prefix))
                found.push_back(message);
        }
        return found;
    }

    sim::DeviceSimulator simulator_;
    std::shared_ptr<access::XmlEndpointClient> xml_ =
        std::make_shared<access::XmlEndpointClient>(network_, loggers_, 400ms);
    std::shared_ptr<access::CgiCommandClient> cgi_ =
        std::make_shared<access::CgiCommandClient>(network_, loggers_, 400ms);
    std::shared_ptr<access::ConfigPortDetector> detector_ = std::make_shared<access::ConfigPortDetector>(xml_, loggers_);
    std::shared_ptr<FirmwareRepository> repository_ = [this] {
        FirmwareRepositoryOptions options;
        // Half of the 2 s the queries give the server: enough for a first https exchange under
        // the sanitizers, short enough for the test that waits it out.
        options.FallbackWaitOverride = 1s;
        return std::shared_ptr<FirmwareRepository>(MakeRepository(options));
    }();
    std::shared_ptr<discovery::DiscoveryService> discovery_ = std::make_shared<discovery::DiscoveryService>(
        std::vector<std::shared_ptr<discovery::IDiscoveryAdapter>>{}, loggers_,
        std::make_shared<test::FakeNetworkProvider>());
    discovery::DeviceManager manager_{
        discovery_,
        discovery::DeviceAccess{xml_, cgi_, detector_, std::make_shared<FirmwareUpdateChecker>(repository_, loggers_)},
        loggers_};
    // The fixture owns the manager; the group only borrows it.
    UpgradeHandler handler_{std::shared_ptr<discovery::DeviceManager>(std::shared_ptr<void>(), &manager_),
                            std::make_shared<FirmwareUpdateChecker>(repository_, loggers_), repository_};
    service::MethodTable methods_;
};

// ---- "upgrade.check" ----------------------------------------------------------------------------------

TEST_F(UpgradeHandlerTest, CheckOfOneDeviceAnswersItsUpdateReadFromItsOwnPages)
{
    Serve(std::string(ManifestTarget), Manifest());
    sim::SimulatedDevice& kr = AddKr("3.4");

    EXPECT_EQ(Call("upgrade.check", Ip(kr)), ResultLine(UpdateJson("3.4")));
    EXPECT_EQ(MessagesStartingWith("Checking for firmware update for "), Texts{"Checking for firmware update for KR-726"});
    EXPECT_TRUE(discovery_->Devices().Values().empty()) << "the record read is never registered";

    kr.Model().Update([](sim::DeviceState& state) { state.Settings.Set("fwver", "3.9"); });
    EXPECT_EQ(Call("upgrade.check", Ip(kr)), ResultLine("null"));
}

TEST_F(UpgradeHandlerTest, CheckOfTheRegistryAnswersTheUpdatesInRegistrationOrderOrNullNeverAnEmptyArray)
{
    Serve(std::string(ManifestTarget), Manifest());
    EXPECT_EQ(Call("upgrade.check"), ResultLine("null")) << "empty registry";
    EXPECT_EQ(Call("upgrade.check", R"({"ip":17})"), ResultLine("null")) << "an ip that is no string is absent";

    sim::SimulatedDevice& current = AddKr("3.9");
    Register(current);
    EXPECT_EQ(Call("upgrade.check", "{}"), ResultLine("null")) << "no device has an update";

    Register(AddKr("3.4"));
    Register(simulator_.Add(sim::DeviceOptions("tl-226", {80})));
    Register(AddKr("2.1"));
    EXPECT_EQ(Call("upgrade.check"), ResultLine("[" + UpdateJson("3.4") + "," + UpdateJson("2.1") + "]"));
}

TEST_F(UpgradeHandlerTest, CheckOfTheRegistryWithTheServerAwayWaitsForItOncePerPassNotOncePerDevice)
{
    Stall(std::string(ManifestTarget));
    for (int i = 0; i < 4; ++i)
        Register(AddKr("3.4"));
    sink_->Clear();

    EXPECT_EQ(Call("upgrade.check"), ResultLine("null"));
    EXPECT_EQ(ManifestRequests(), 1);
    // Every device still logs its own check and the checker's finding.
    EXPECT_EQ(MessagesStartingWith("Checking for firmware update for ").size(), 4u);
    EXPECT_EQ(MessagesStartingWith("No firmware manifest available (remote or cached)").size(), 4u);
}

// ---- "upgrade.download" --------------------------------------------------------------------------------

TEST_F(UpgradeHandlerTest, DownloadForOneDeviceAnswersThePathOrOkFalseOrUpToDate)
{
    Serve(std::string(ManifestTarget), Manifest());
    sim::SimulatedDevice& kr = AddKr("3.4");

    // The image is not on the server: a result, not an error.
    EXPECT_EQ(Call("upgrade.download", Ip(kr)),
              ResultLine(R"({"ok":false,"path":null,"model":"KR-726","version":"3.9"})"));

    Serve("/firmware/kr/kr726.bin", std::string(ImageText));
    const std::string path = (Cache() / "kr" / "kr726.bin").string();
    EXPECT_EQ(Call("upgrade.download", Ip(kr)),
              ResultLine(R"({"ok":true,"path":")" + path + R"(","model":"KR-726","version":"3.9"})"));
    EXPECT_EQ(test::ReadFileText(path), std::string(ImageText));

    kr.Model().Update([](sim::DeviceState& state) { state.Settings.Set("fwver", "3.10"); });
    EXPECT_EQ(Call("upgrade.download", Ip(kr)), ResultLine(R"({"ok":true,"message":"Device is up to date"})"));
}

TEST_F(UpgradeHandlerTest, DownloadOfEveryImageCountsThoseNowCachedAgainstTheServersManifest)
{
    Serve(std::string(ManifestTarget),
          ManifestDocument(2, {{"KR-726", "3.9", "Tiva", ImageUrl(), Sha256Hex(ImageText)},
                               {"TL-226", "1.2", "Tiva", Address("/firmware/tl/tl226.bin"), Sha256Hex("tl")}}));
    Serve("/firmware/kr/kr726.bin", std::string(ImageText));

    EXPECT_EQ(Call("upgrade.download", R"({"ip":17})"), ResultLine(R"({"ok":true,"downloaded":1,"total":2})"));
}

TEST_F(UpgradeHandlerTest, DownloadOfEveryImageNeedsTheServerWhereTheManifestQueryTakesTheCachedCopy)
{
    WriteFileText(Cache() / "manifest.json", Manifest());

    EXPECT_EQ(Call("upgrade.download"), ErrorLine("Failed to fetch firmware manifest"));
    const std::string manifest = Call("upgrade.manifest");
    EXPECT_EQ(manifest, ResultLine(R"({"schemaVersion":2,"lastUpdated":"2026-11-02T08:00:00\u002B00:00","devices":{"KR-726":)"
                                   R"({"latestVersion":"3.9","mcuClass":"Tiva","hardwareRevision":null,)"
                                   R"("firmwareType":null,"firmwareUrl":")" +
                                   ImageUrl() + R"(","sha256":")" + Sha256Hex(ImageText) +
                                   R"(","sizeBytes":1024,"releaseNotes":null,"requiresFactoryReset":false,)"
                                   R"("minVersion":null}}})"));
}

TEST_F(UpgradeHandlerTest, ManifestWithNeitherServerNorCacheIsNull)
{
    EXPECT_EQ(Call("upgrade.manifest"), ResultLine("null"));
    EXPECT_EQ(Call("upgrade.cacheStatus"), ResultLine(R"({"kr":{"cached":0,"total":0},"tl":{"cached":0,"total":0}})"));
}

// ---- "upgrade.cacheStatus" -------------------------------------------------------------------------------

TEST_F(UpgradeHandlerTest, CacheStatusCountsKeysByTheirFamilyPrefixAndCachedImagesByTheirDigest)
{
    const auto entry = [this](std::string key, std::string file) {
        return test::EntrySpec{key, "9.9", "Tiva", Address("/firmware/" + file), Sha256Hex(file)};
    };
    Serve(std::string(ManifestTarget), ManifestDocument(2, {entry("kr-131", "kr/a.bin"), entry("KR131", "kr/b.bin"),
                                                            entry("TL-", "tl/c.bin"), entry("KR-200", "kr/d.bin"),
                                                            entry("QX-360", "qx/e.bin")}));
    // Every image but KR-200's is cached, and KR131's and QX-360's count nowhere.
    for (const std::string file : {"kr/a.bin", "kr/b.bin", "tl/c.bin", "qx/e.bin"})
        WriteFileText(Cache() / file, file);

    EXPECT_EQ(Call("upgrade.cacheStatus"), ResultLine(R"({"kr":{"cached":1,"total":2},"tl":{"cached":1,"total":1}})"));
}

// ---- "upgrade.resolveCachedFirmware" ---------------------------------------------------------------------

TEST_F(UpgradeHandlerTest, ResolveCachedFirmwareAnswersTheCachedImageOrWhyThereIsNone)
{
    WriteFileText(Cache() / "manifest.json", Manifest());
    sim::SimulatedDevice& kr = AddKr("3.4");
    sim::SimulatedDevice& qx = simulator_.Add(sim::DeviceOptions("qx-360", {80}));

    EXPECT_EQ(Call("upgrade.resolveCachedFirmware", Ip(kr)),
              ResultLine(R"x({"ok":false,"reason":"no cached firmware for KR-726 (mcu=Tiva, type=Tiva)"})x"));
    EXPECT_EQ(Call("upgrade.resolveCachedFirmware", Ip(qx)),
              ResultLine(R"x({"ok":false,"reason":"no cached firmware for QX-360 (mcu=Unknown, type=(none))"})x"));

    const std::string path = (Cache() / "kr" / "kr726.bin").string();
    WriteFileText(path, ImageText);
    EXPECT_EQ(Call("upgrade.resolveCachedFirmware", Ip(kr)),
              ResultLine(R"({"ok":true,"path":")" + path +
                         R"(","manifestKey":"KR-726","latestVersion":"3.9","currentVersion":"3.4",)"
                         R"("modelNumber":"KR-726","mac":")" +
                         *Run(manager_.GetDeviceInfoAsync(kr.Address(), {}))->MacAddress() + R"("})"));
}

// ---- parameters ----------------------------------------------------------------------------------------

struct ParamCase
{
    std::string name;
    std::string method;
    std::string params;
    std::string text;
};

class UpgradeParamRefusals : public UpgradeHandlerTest, public testing::WithParamInterface<ParamCase>
{
protected:
    // Nothing listens there.
    const std::string silent_ = sim::NextLoopbackAddress().to_string();
};

TEST_P(UpgradeParamRefusals, FailWithTheirText)
{
    std::string params = GetParam().params;
    if (const auto at = params.find("SILENT"); at != std::string::npos)
        params.replace(at, 6, silent_);
    std::string text = GetParam().text;
    if (const auto at = text.find("SILENT"); at != std::string::npos)
        text.replace(at, 6, silent_);

    EXPECT_EQ(Call(GetParam().method, params), ErrorLine(text));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpgradeParamRefusals,
    testing::Values(
        ParamCase{"resolve without params", "upgrade.resolveCachedFirmware", "", "Missing required param: ip"},
        ParamCase{"resolve with ip a number", "upgrade.resolveCachedFirmware", R"({"ip":17})",
                  "Missing required param: ip"},
        ParamCase{"resolve with ip null", "upgrade.resolveCachedFirmware", R"({"ip":null})",
                  "Missing required param: ip"},
        ParamCase{"resolve with an empty ip", "upgrade.resolveCachedFirmware", R"({"ip":""})",
                  "An invalid IP address was specified."},
        ParamCase{"check with an empty ip", "upgrade.check", R"({"ip":""})", "An invalid IP address was specified."},
        ParamCase{"download with an empty ip", "upgrade.download", R"({"ip":""})",
                  "An invalid IP address was specified."},
        ParamCase{"check with three octets", "upgrade.check", R"({"ip":"127.0.0"})",
                  "An invalid IP address was specified."},
        ParamCase{"check of a silent address", "upgrade.check", R"({"ip":"SILENT"})", "Device not found at SILENT"},
        ParamCase{"check of a silent IPv6 address in its long form", "upgrade.check", R"({"ip":"0:0:0:0:0:0:0:1"})",
                  "Device not found at ::1"},
        ParamCase{"resolve of a silent address", "upgrade.resolveCachedFirmware", R"({"ip":"SILENT"})",
                  "Device not found at SILENT"}),
    test::NameMember());

} // namespace
} // namespace orvik::upgrade

// The firmware cache against an https server on 127.0.0.1 whose certificate the client trusts
// through its settings: manifest sync and fallback, verified image downloads, the paths images
// get, the read-only cache under sudo.

// The one translation unit of this test program that compiles Asio's TLS support.
#include <boost/asio/ssl/impl/src.hpp>

#include "FirmwareServerFixture.h"

#include "records/models/QuorvexDevice.h"
#include "service/runtime/Cancellation.h"
#include "support/TestNames.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <boost/url/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::upgrade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EntrySpec;
using test::ManifestDocument;
using test::Ok;
using test::ReadFileText;
using test::Sha256Hex;
using test::WriteFileText;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string FreshManifest = ManifestDocument(2, {{"KR-FRESH", "5.50", "Stellaris", "https://h/a.bin", ""}});
const std::string CachedManifest = ManifestDocument(2, {{"KR-CACHED", "5.49", "Stellaris", "https://h/a.bin", ""}});
const std::string SchemaOneManifest = ManifestDocument(1, {{"KR-OLD", "5.10", "Stellaris", "https://h/a.bin", ""}});
const std::string ProxyPage = "<html><body>Please sign in to the network</body></html>";

enum class Call
{
    Sync,
    Fallback,
    FallbackCancelledByCaller,
    LoadCached,
};

struct SyncCase
{
    std::string name;
    std::optional<std::string> cachedBefore;
    std::optional<std::string> tagBefore;
    // The manifest's answer; none: it stalls.
    std::optional<access::HttpResponse> reply;
    Call call;
    // The first key of the manifest given back; none: null; "cancelled": a cancellation.
    std::optional<std::string> result;
    std::optional<std::string> cachedAfter;
    std::optional<std::string> tagAfter;
    std::vector<std::string> logged;
};

access::HttpResponse Status(int code)
{
    access::HttpResponse reply;
    reply.StatusCode = code;
    return reply;
}

class ManifestSyncTest : public test::FirmwareServerFixture, public ::testing::WithParamInterface<SyncCase>
{
};

TEST_P(ManifestSyncTest, Case)
{
    const SyncCase& c = GetParam();
    if (c.cachedBefore)
        WriteFileText(Cache() / "manifest.json", *c.cachedBefore);
    if (c.tagBefore)
        WriteFileText(Cache() / "manifest.etag", *c.tagBefore);
    if (c.reply)
        Serve("/firmware/firmware.json", *c.reply);
    else
        Stall("/firmware/firmware.json");

    FirmwareRepositoryOptions options;
    options.FallbackWaitOverride = c.call == Call::FallbackCancelledByCaller ? 20s : 200ms;
    const auto repository = MakeRepository(options);
    std::optional<std::string> result;
    bool cancelled = false;
    const auto firstKey = [](const std::shared_ptr<FirmwareManifest>& manifest) -> std::optional<std::string> {
        if (!manifest)
            return std::nullopt;
        return manifest->Devices.begin()->first;
    };
    switch (c.call)
    {
    case Call::Sync:
        result = firstKey(Run(repository->SyncManifestAsync({})));
        break;
    case Call::Fallback:
        result = firstKey(Run(repository->SyncManifestWithFallbackAsync(2s, {})));
        break;
    case Call::FallbackCancelledByCaller:
    {
        runtime::CancellationSource caller;
        caller.CancelAfter(runtime_.Executor(), 100ms);
        try
        {
            result = firstKey(Run(repository->SyncManifestWithFallbackAsync(2s, caller.Token())));
        }
        catch (const runtime::OperationCanceledError&)
        {
            cancelled = true;
        }
        break;
    }
    case Call::LoadCached:
        result = firstKey(repository->LoadCachedManifest());
        break;
    }

    if (c.result == "cancelled")
        EXPECT_TRUE(cancelled) << "the caller's cancellation must reach the caller";
    else
        EXPECT_EQ(result, c.result);
    EXPECT_EQ(ReadFileText(Cache() / "manifest.json"), c.cachedAfter);
    EXPECT_EQ(ReadFileText(Cache() / "manifest.etag"), c.tagAfter);
    std::vector<std::string> logged = LoggedEventNames();
    for (const std::string& message : LoggedMessages())
        logged.push_back(message);
    for (const std::string& expected : c.logged)
        EXPECT_THAT(logged, Contains(expected));
}

INSTANTIATE_TEST_SUITE_P(
    ManifestSync, ManifestSyncTest,
    ::testing::Values(
        SyncCase{"A sync stores the body and its tag without the weak marker or a line end", std::nullopt,
                 std::nullopt, Ok(FreshManifest, R"(W/"v7")"), Call::Sync, "KR-FRESH", FreshManifest, R"("v7")", {}},
        SyncCase{"A response without a tag leaves the older tag file", CachedManifest, R"("old")", Ok(FreshManifest),
                 Call::Sync, "KR-FRESH", FreshManifest, R"("old")", {}},
        SyncCase{"A 404 gives null and keeps the cache", CachedManifest, std::nullopt, Status(404), Call::Sync,
                 std::nullopt, CachedManifest, std::nullopt,
                 {"LogManifestSyncFailed"}},
        SyncCase{"After a 404 the fallback serves the cached copy", CachedManifest, std::nullopt, Status(404),
                 Call::Fallback, "KR-CACHED", CachedManifest, std::nullopt, {}},
        SyncCase{"A server slower than the fallback gives the cached copy after a time-out of 2 s", CachedManifest,
                 std::nullopt, std::nullopt, Call::Fallback, "KR-CACHED", CachedManifest, std::nullopt,
                 {"Manifest sync timed out after 2s, using cached manifest"}},
        SyncCase{"The caller's own cancellation reaches the caller instead of the cached copy", CachedManifest,
                 std::nullopt, std::nullopt, Call::FallbackCancelledByCaller, "cancelled", CachedManifest,
                 std::nullopt, {}},
        SyncCase{"An HTML page answered with 200 is not stored and the cache stays usable", CachedManifest,
                 std::nullopt, Ok(ProxyPage), Call::Sync, std::nullopt, CachedManifest, std::nullopt, {"LogManifestSyncFailed"}},
        SyncCase{"A JSON document that is no manifest is not stored", CachedManifest, std::nullopt,
                 Ok(R"({"devices":{}})"), Call::Sync, std::nullopt, CachedManifest, std::nullopt, {}},
        SyncCase{"A cached manifest of schema 1 is discarded with a note", SchemaOneManifest, std::nullopt,
                 std::nullopt, Call::LoadCached, std::nullopt, SchemaOneManifest, std::nullopt,
                 {"Cached firmware manifest is schema v1, expected v2+ \u2014 discarding to force re-sync"}},
        SyncCase{"The same schema 1 text freshly fetched is a manifest", std::nullopt, std::nullopt,
                 Ok(SchemaOneManifest), Call::Sync, "KR-OLD", SchemaOneManifest, std::nullopt, {}}),
    test::NameMember());

class FirmwareCacheTest : public test::FirmwareServerFixture
{
protected:
    static constexpr std::string_view Image = "image bytes of KR-131 firmware 5.50";

    FirmwareManifestEntry Entry(const std::string& target, std::string sha256)
    {
        FirmwareManifestEntry entry;
        entry.LatestVersion = "5.50";
        entry.McuClass = records::McuClass::Stellaris;
        entry.FirmwareUrl = Address(target);
        entry.Sha256 = std::move(sha256);
        return entry;
    }

    std::optional<std::string> Download(FirmwareRepository& repository, const FirmwareManifestEntry& entry)
    {
        return Run(repository.DownloadFirmwareAsync(entry, {}));
    }

    // Every file under the temporary directory, relative to it.
    std::vector<std::string> FilesUnderRoot() const
    {
        std::vector<std::string> files;
        for (const auto& item : fs::recursive_directory_iterator(Root()))
        {
            if (item.is_regular_file())
                files.push_back(item.path().lexically_relative(Root()).generic_string());
        }
        std::sort(files.begin(), files.end());
        return files;
    }
};

TEST_F(FirmwareCacheTest, ImagesAreStoredUnderTheLastSegmentsOfTheirAddressAndMatchInEitherCase)
{
    struct Row
    {
        std::string target;
        std::string sha256;
        std::string stored;
    };
    const std::string digest = Sha256Hex(Image);
    std::string upper = digest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Row> rows{{"/firmware/x.bin", digest, "x.bin"},
                                {"/firmware/kr/x.bin", digest, "kr/x.bin"},
                                {"/firmware/tl/y.bin", upper, "tl/y.bin"}};
    const auto repository = MakeRepository();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.target);
        Serve(row.target, std::string(Image));
        const auto path = Download(*repository, Entry(row.target, row.sha256));
        EXPECT_EQ(path, (Cache() / row.stored).string());
        EXPECT_EQ(ReadFileText(Cache() / row.stored), std::string(Image));
    }
    EXPECT_THAT(LoggedEventNames(), Contains("LogFirmwareCachedAt"));
}

TEST_F(FirmwareCacheTest, AVerifiedCachedImageIsHandedBackWithoutARequest)
{
    WriteFileText(Cache() / "kr" / "x.bin", Image);
    const auto repository = MakeRepository();
    const auto path = Download(*repository, Entry("/firmware/kr/x.bin", Sha256Hex(Image)));
    EXPECT_EQ(path, (Cache() / "kr" / "x.bin").string());
    EXPECT_THAT(RequestedTargets(), IsEmpty());
    EXPECT_THAT(LoggedEventNames(), Contains("LogFirmwareCached"));
}

TEST_F(FirmwareCacheTest, ADownloadThatDoesNotMatchIsDeletedAndTheOlderImageKept)
{
    const std::string older = "older image";
    WriteFileText(Cache() / "kr" / "x.bin", older);
    Serve("/firmware/kr/x.bin", "tampered image");
    const auto repository = MakeRepository();
    EXPECT_EQ(Download(*repository, Entry("/firmware/kr/x.bin", Sha256Hex(Image))), std::nullopt);
    EXPECT_EQ(ReadFileText(Cache() / "kr" / "x.bin"), older);
    EXPECT_FALSE(fs::exists(Cache() / "kr" / "x.bin.tmp"));
    EXPECT_THAT(RequestedTargets(), ElementsAre("/firmware/kr/x.bin"));
    EXPECT_THAT(LoggedMessages(), Contains(HasSubstr("SHA256 mismatch for https://127.0.0.1:")));
}

TEST_F(FirmwareCacheTest, EntriesWithoutADigestOrWithoutHttpsAreRefusedWithoutARequest)
{
    struct Row
    {
        std::string name;
        std::optional<std::string> url;
        std::string sha256;
    };
    const std::string digest = Sha256Hex(Image);
    const std::string plain = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/firmware/x.bin";
    const std::vector<Row> rows{
        {"empty digest", Address("/firmware/x.bin"), ""},
        {"short digest", Address("/firmware/x.bin"), digest.substr(1)},
        {"digest with a blank", Address("/firmware/x.bin"), " " + digest.substr(1)},
        {"plain http", plain, digest},
        {"null address", std::nullopt, digest},
        {"relative address", "/firmware/x.bin", digest},
    };
    Serve("/firmware/x.bin", std::string(Image));
    WriteFileText(Cache() / "x.bin", Image);
    const auto repository = MakeRepository();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        FirmwareManifestEntry entry = Entry("/firmware/x.bin", row.sha256);
        entry.FirmwareUrl = row.url;
        sink_->Clear();
        EXPECT_EQ(Download(*repository, entry), std::nullopt);
        EXPECT_THAT(LoggedMessages(), Contains(HasSubstr("Failed to download firmware from")));
    }
    EXPECT_THAT(RequestedTargets(), IsEmpty());
}

TEST_F(FirmwareCacheTest, TraversalAddressesWriteNothingOutsideTheCache)
{
    const std::string authority = "https://127.0.0.1:" + std::to_string(server_.Port());
    const std::vector<std::string> addresses{
        authority + "/../../c.bin",           authority + "/firmware/../../../c.bin",
        authority + "/a/%2e%2e/c.bin",        authority + "/a/%2E%2E/%2e%2e/c.bin",
        authority + "/a/..%2F..%2Fc.bin",     authority + "/a/b/..%2f..%2fc.bin",
        authority + "/a/b/%2e%2e%2fc.bin",    authority + "/a/..%5C..%5Cc.bin",
        authority + "/a/b/c%5C..%5C..%5Cd",   authority + "//..//..//c.bin",
        authority + "/a//%2e%2e//c.bin",      authority + "/a/b/%00.bin",
        authority + "/a/b/%2e",               authority + "/",
        authority,                            authority + "/a/b\\..\\c.bin",
    };
    const std::string body = "payload";
    const auto repository = MakeRepository();
    for (const std::string& address : addresses)
    {
        SCOPED_TRACE(address);
        FirmwareManifestEntry entry = Entry("/", Sha256Hex(body));
        entry.FirmwareUrl = address;
        // Whatever the server is asked for, it answers with a body that matches the digest.
        if (const auto url = boost::urls::parse_uri_reference(address))
            Serve(std::string(url->encoded_path()), body);
        const auto path = Download(*repository, entry);
        if (path)
        {
            const fs::path relative = fs::path(*path).lexically_relative(Cache());
            EXPECT_FALSE(relative.empty() || relative.begin()->string() == "..") << *path;
        }
    }
    for (const std::string& file : FilesUnderRoot())
    {
        EXPECT_TRUE(file == "trusted.pem" || file.starts_with("cache/")) << file;
    }
}

TEST_F(FirmwareCacheTest, DownloadingAllReportsEachEntryBeforeItsDownloadAndCountsTheStoredImages)
{
    Serve("/firmware/a/one.bin", "one");
    Serve("/firmware/a/three.bin", "three");
    FirmwareManifest manifest;
    manifest.Devices.insert_or_assign("KR-1", std::make_shared<FirmwareManifestEntry>(
                                                  Entry("/firmware/a/one.bin", Sha256Hex("one"))));
    manifest.Devices.insert_or_assign("KR-2", std::make_shared<FirmwareManifestEntry>(
                                                  Entry("/firmware/a/two.bin", Sha256Hex("two"))));
    manifest.Devices.insert_or_assign("KR-3", std::make_shared<FirmwareManifestEntry>(
                                                  Entry("/firmware/a/three.bin", Sha256Hex("three"))));
    const auto repository = MakeRepository();
    std::vector<std::tuple<std::string, int, int, std::size_t>> reports;
    const int stored = Run(repository->DownloadAllFirmwareAsync(
        manifest,
        [&](const std::string& key, int started, int total)
        { reports.emplace_back(key, started, total, RequestedTargets().size()); },
        {}));
    EXPECT_EQ(stored, 2);
    using Report = std::tuple<std::string, int, int, std::size_t>;
    EXPECT_THAT(reports, ElementsAre(Report{"KR-1", 1, 3, 0}, Report{"KR-2", 2, 3, 1}, Report{"KR-3", 3, 3, 2}));
}

TEST_F(FirmwareCacheTest, CachedImagesAreHandedOutOnlyWhenTheirDigestMatches)
{
    const std::string digest = Sha256Hex(Image);
    WriteFileText(Cache() / "manifest.json",
                  ManifestDocument(2, {{"KR-131", "5.50", "Stellaris", Address("/firmware/kr/good.bin"), digest},
                                       {"KR-132", "5.50", "Stellaris", Address("/firmware/kr/bad.bin"), digest},
                                       {"KR-133", "5.50", "Stellaris", Address("/firmware/kr/absent.bin"), digest},
                                       {"KR-134", "5.50", "Stellaris", std::nullopt, digest},
                                       {"KR-135", "5.50", "Stellaris", "not an address", digest},
                                       {"KR-136", "5.50", "Stellaris", Address("/firmware/kr/good.bin"), ""}}));
    WriteFileText(Cache() / "kr" / "good.bin", Image);
    WriteFileText(Cache() / "kr" / "bad.bin", "corrupt");
    const auto repository = MakeRepository();

    struct Row
    {
        std::string key;
        std::optional<std::string> path;
    };
    const std::vector<Row> rows{{"KR-131", (Cache() / "kr" / "good.bin").string()},
                                {"KR-132", std::nullopt},
                                {"KR-133", std::nullopt},
                                {"KR-134", std::nullopt},
                                {"KR-135", std::nullopt},
                                {"KR-136", std::nullopt}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.key);
        const CachedFirmware byKey = repository->GetCachedFirmwareByManifestKey(row.key);
        EXPECT_EQ(byKey.Path, row.path);
        EXPECT_NE(byKey.Entry, nullptr) << "the entry is given whether or not its image is there";

        records::QuorvexDevice device;
        device.SetModelNumber(row.key);
        device.SetMcuClass(records::McuClass::Stellaris);
        const CachedFirmware forDevice = repository->GetCachedFirmwareForDevice(device);
        EXPECT_EQ(forDevice.Path, row.path);
        EXPECT_EQ(forDevice.Key, row.key);
    }
    EXPECT_EQ(repository->GetCachedFirmwareByManifestKey("kr-131").Entry, nullptr) << "keys compare exactly";
    EXPECT_THAT(RequestedTargets(), IsEmpty());
}

TEST_F(FirmwareCacheTest, UnderSudoTheCacheIsReadButNeverWritten)
{
    const std::string digest = Sha256Hex(Image);
    const fs::path readable = Cache();
    WriteFileText(readable / "manifest.json", CachedManifest);
    Serve("/firmware/firmware.json", FreshManifest);
    Serve("/firmware/x.bin", std::string(Image));
    const std::string refusal = "Cannot write to firmware cache from an elevated process. Run 'qx-orvik upgrade "
                                "--download' without sudo first.";

    const test::ScopedEnvironment sudo("SUDO_USER", "someone");
    const auto reader = MakeRepository();
    const auto fallback = Run(reader->SyncManifestWithFallbackAsync(2s, {}));
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->Devices.begin()->first, "KR-CACHED");

    FirmwareRepositoryOptions options;
    options.BaseAddress = Address("");
    FirmwareRepository empty(network_, loggers_, (Root() / "never").string(), options);
    const auto expectRefusal = [&](auto operation)
    {
        try
        {
            Run(operation());
            ADD_FAILURE() << "no refusal";
        }
        catch (const FirmwareCacheElevatedError& error)
        {
            EXPECT_EQ(error.what(), refusal);
        }
    };
    expectRefusal([&] { return empty.SyncManifestAsync({}); });
    const FirmwareManifestEntry entry = Entry("/firmware/x.bin", digest);
    expectRefusal([&] { return empty.DownloadFirmwareAsync(entry, {}); });
    FirmwareManifest manifest;
    manifest.Devices.insert_or_assign("KR-1", std::make_shared<FirmwareManifestEntry>(entry));
    expectRefusal([&] { return empty.DownloadAllFirmwareAsync(manifest, {}, {}); });

    EXPECT_FALSE(fs::exists(Root() / "never"));
    EXPECT_THAT(RequestedTargets(), IsEmpty());
}

TEST(FirmwareTrustTest, AServerWhoseCertificateNamesAnotherHostFailsTheSync)
{
    test::TempDir dir("orvik-fwtrust");
    const test::ScopedEnvironment noSudo("SUDO_USER", nullptr);
    const test::TestCertificate otherName("DNS:firmware.elsewhere.example");
    otherName.WritePem(dir.Path() / "trusted.pem");
    test::LoopbackHttpServer server([](const test::HttpExchange&) { return test::ScriptedReply::Ok(FreshManifest); },
                                    otherName.ServerContext());
    auto options = access::HttpClientOptions::Shared();
    options.TrustedCertificatesFile = (dir.Path() / "trusted.pem").string();
    runtime::IoRuntime runtime(1);
    runtime.Start();
    {
        auto network = std::make_shared<access::DefaultNetworkProvider>(std::make_shared<access::HttpClient>(options));
        logging::LoggerFactory loggers;
        auto sink = std::make_shared<test::CapturingLogSink>();
        loggers.SetSink(sink);
        FirmwareRepositoryOptions repositoryOptions;
        repositoryOptions.BaseAddress = server.Url("");
        FirmwareRepository repository(network, loggers, (dir.Path() / "cache").string(), repositoryOptions);
        EXPECT_EQ(test::RunWithDeadline(runtime, repository.SyncManifestAsync({})), nullptr);
        EXPECT_TRUE(server.Exchanges().empty()) << "no request may pass an unverified peer";
        EXPECT_FALSE(fs::exists(dir.Path() / "cache" / "manifest.json"));
        ASSERT_FALSE(sink->Entries().empty());
        EXPECT_EQ(sink->Entries().back().EventName, "LogManifestSyncFailed");
    }
    runtime.Stop();
    runtime.Join();
}

} // namespace
} // namespace orvik::upgrade

// The firmware-update server as the built service meets it in the field: its name resolves
// through /etc/hosts and its certificate is trusted through the system store; the service has no
// switch for either. The service runs in a mount namespace of its own, whose /etc/hosts gives the
// server's name 127.0.0.1 and whose store holds only this test's certificate, inside the test's
// own network namespace, so that 127.0.0.1:443 is the test's server and nobody else's. Simulated
// devices on loopback are added, and their "device.discovered" pushes carry the update flags.
#include "access/LoopbackHttpServer.h"
#include "access/TestCertificate.h"
#include "netbed/NetBed.h"
#include "sim/ChildProcess.h"
#include "sim/DeviceSimulator.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"
#include "support/TestNames.h"
#include "support/WebSocketTestClient.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace
{

namespace fs = std::filesystem;
namespace sim = orvik::sim;
using namespace std::chrono_literals;
using orvik::test::HttpExchange;
using orvik::test::LoopbackHttpServer;
using orvik::test::ReplyKind;
using orvik::test::ScriptedReply;
using orvik::test::ServiceProcess;
using orvik::test::ReadFile;
using orvik::test::TempDir;
using orvik::test::WebSocketTestClient;

constexpr auto FirmwareDeadline = 30s;
constexpr std::string_view ServerName = "firmware.quorvex.example";
constexpr std::string_view ManifestTarget = "/firmware/firmware.json";
constexpr std::string_view ImageTarget = "/firmware/kr/kr-726-3.5.bin";

void WriteFile(const fs::path& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Sha256Hex(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("no digest");
    constexpr std::string_view Digits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
    {
        hex.push_back(Digits[digest[i] >> 4]);
        hex.push_back(Digits[digest[i] & 0x0F]);
    }
    return hex;
}

std::string Image()
{
    std::string bytes;
    for (int i = 0; i < 8192; ++i)
        bytes.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    return bytes;
}

// KR-726 (3.4 on its pages) is offered 3.5 with an image; KR-741 (2.9) is offered 2.10 by an
// entry without an address; TL-226 is not listed.
std::string Manifest()
{
    const std::string image = Image();
    return R"({"schemaVersion":2,"lastUpdated":"2026-11-02T08:00:00Z","devices":{)"
           R"("KR-726":{"latestVersion":"3.5","mcuClass":"Tiva","firmwareUrl":"https://)" +
           std::string(ServerName) + std::string(ImageTarget) + R"(","sha256":")" + Sha256Hex(image) +
           R"(","sizeBytes":)" + std::to_string(image.size()) +
           R"(},"KR-741":{"latestVersion":"2.10","mcuClass":"Stellaris","firmwareUrl":null,"sha256":")" +
           std::string(64, 'a') + R"(","sizeBytes":1024}}})";
}

// The update flags of a pushed or listed device record, in one line for comparing.
std::string Flags(const boost::json::value& record)
{
    std::string text;
    for (const char* name : {"firmwareUpdateChecked", "firmwareUpdateKnown", "firmwareUpdateAvailable"})
        text += std::string(name) + "=" + (record.at(name).as_bool() ? "true " : "false ");
    return text;
}

constexpr const char* NoFlags = "firmwareUpdateChecked=false firmwareUpdateKnown=false firmwareUpdateAvailable=false ";

// The https server on 127.0.0.1:443 with a certificate for the server's name, and the two files
// the service's mount namespace puts in place of the system's.
class FirmwareServerBed
{
public:
    FirmwareServerBed()
    {
        WriteFile(Hosts(), "127.0.0.1 localhost\n127.0.0.1 " + std::string(ServerName) + "\n");
        certificate_.WritePem(TrustedStore());
    }

    void Serve(std::string_view target, ScriptedReply reply)
    {
        const std::lock_guard lock(mutex_);
        replies_[std::string(target)] = std::move(reply);
    }

    // How many times the target was asked for, once at least `atLeast` were (or the deadline passed).
    std::size_t Requests(std::string_view target, std::size_t atLeast = 0) const
    {
        auto count = [&]
        {
            std::size_t n = 0;
            for (const HttpExchange& exchange : server_.Exchanges())
                n += exchange.Target == target ? 1 : 0;
            return n;
        };
        server_.WaitUntil([&] { return count() >= atLeast; }, FirmwareDeadline);
        return count();
    }

    // Runs its command with /etc/hosts and the system's certificate store replaced, in a mount
    // namespace that ends with it; the command takes the launcher's place.
    std::vector<std::string> Launcher() const
    {
        return {"unshare",
                "--mount",
                "--propagation",
                "private",
                "--",
                "/bin/sh",
                "-c",
                R"(mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/ssl/certs/ca-certificates.crt && shift 2 && exec "$@")",
                "sh",
                Hosts().string(),
                TrustedStore().string()};
    }

    fs::path Cache() const { return dir_.Path() / "cache"; }
    fs::path Logs() const { return dir_.Path() / "logs"; }

private:
    fs::path Hosts() const { return dir_.Path() / "hosts"; }
    fs::path TrustedStore() const { return dir_.Path() / "trusted.pem"; }

    ScriptedReply Answer(const HttpExchange& exchange)
    {
        const std::lock_guard lock(mutex_);
        const auto found = replies_.find(exchange.Target);
        if (found != replies_.end())
            return found->second;
        ScriptedReply missing;
        missing.Status = 404;
        missing.Reason = "Not Found";
        return missing;
    }

    TempDir dir_{"orvik-firmware-process"};
    orvik::test::TestCertificate certificate_{"DNS:" + std::string(ServerName)};
    std::mutex mutex_;
    std::map<std::string, ScriptedReply> replies_;
    LoopbackHttpServer server_{[this](const HttpExchange& exchange) { return Answer(exchange); },
                               certificate_.ServerContext(),
                               boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 443)};
};

// The service started through the bed's launcher, with one WebSocket client the server has
// registered (it says so in its RPC log file).
class FirmwareProcess
{
public:
    explicit FirmwareProcess(const FirmwareServerBed& bed)
        : service_(ServiceProcess::Launched(bed.Launcher(), {"--log-dir=" + bed.Logs().string(),
                                                             "--firmware-dir=" + bed.Cache().string()})),
          logs_(bed.Logs())
    {
        const std::optional<int> port = service_->ReadPortNotice(FirmwareDeadline);
        if (!port)
            throw std::runtime_error("no port notice: " + service_->ReadStderrToEnd(1s).value_or(""));
        Call("system.ping");
        if (client_.Connect(static_cast<std::uint16_t>(*port)) != 101)
            throw std::runtime_error("the WebSocket client was refused");
        const auto deadline = std::chrono::steady_clock::now() + FirmwareDeadline;
        while (RpcLog().find("[ws-server] Client connected") == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the server never registered the WebSocket client");
            std::this_thread::sleep_for(10ms);
        }
    }

    // The result of one request; an error answer throws.
    boost::json::value Call(const std::string& method, const std::optional<std::string>& params = std::nullopt)
    {
        const int id = ++nextId_;
        std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + '"';
        if (params)
            line += R"(,"params":)" + *params;
        line += "}\n";
        if (!service_->Write(line))
            throw std::runtime_error("the service stopped reading");
        const std::optional<std::string> response = service_->ReadStdoutLine(FirmwareDeadline);
        if (!response)
            throw std::runtime_error("no response to " + method);
        boost::json::value parsed = boost::json::parse(*response);
        if (parsed.at("id").as_int64() != id || !parsed.as_object().contains("result"))
            throw std::runtime_error("unexpected answer to " + method + ": " + *response);
        return parsed.at("result");
    }

    // Adds the device by address and gives its "device.discovered" payload; other pushes (its
    // baseline read, earlier devices' updates) are passed over.
    boost::json::value Discover(const sim::SimulatedDevice& device)
    {
        Call("discover.add", R"({"ip":")" + device.AddressText() + R"("})");
        for (;;)
        {
            const std::optional<std::string> message = client_.Read(FirmwareDeadline);
            if (!message)
                throw std::runtime_error("no \"device.discovered\" for " + device.AddressText());
            boost::json::value push = boost::json::parse(*message);
            if (push.at("type").as_string() == "device.discovered" &&
                push.at("payload").at("ipAddress").as_string() == device.AddressText())
                return push.at("payload");
        }
    }

    void Finish()
    {
        service_->CloseStdin();
        EXPECT_EQ(service_->WaitForExitCode(FirmwareDeadline), 0);
    }

private:
    std::string RpcLog() const
    {
        std::string text;
        if (!fs::exists(logs_))
            return text;
        for (const auto& item : fs::directory_iterator(logs_))
        {
            if (item.path().filename().string().starts_with("qx-orvik-rpc-"))
                text += ReadFile(item.path());
        }
        return text;
    }

    std::unique_ptr<ServiceProcess> service_;
    fs::path logs_;
    WebSocketTestClient client_;
    int nextId_ = 0;
};

class FirmwareUpdateProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string reason = orvik::test::NetBed::Unsupported(); !reason.empty())
            GTEST_SKIP() << reason;
        // Port 443 and whatever the service sends stay in a namespace of this test's own.
        orvik::test::NetBed::EnterPrivateNetwork();
        // A service started under sudo only reads its cache.
        ::unsetenv("SUDO_USER");
        bed_.emplace();
        devices_.emplace();
    }

    sim::SimulatedDevice& AddDevice(const std::string& profile) { return devices_->Add(sim::DeviceOptions(profile, {80})); }

    // Both made in the test's network namespace.
    std::optional<FirmwareServerBed> bed_;
    std::optional<sim::DeviceSimulator> devices_;
};

TEST_F(FirmwareUpdateProcess, DiscoveredDevicesCarryTheUpdateFlagsAndTheOfferedImageIsDownloadedOnce)
{
    const std::string image = Image();
    bed_->Serve(ManifestTarget, ScriptedReply::Ok(Manifest()));
    bed_->Serve(ImageTarget, ScriptedReply::Ok(image));
    auto& kr726 = AddDevice("kr-726");
    auto& kr741 = AddDevice("kr-741");
    auto& tl226 = AddDevice("tl-226");

    // The bed on its own, with a real client: the name resolves and the certificate is trusted.
    std::vector<std::string> curl = bed_->Launcher();
    curl.insert(curl.end(), {"curl", "-sS", "--max-time", "10", "https://" + std::string(ServerName) +
                                                                   std::string(ManifestTarget)});
    const sim::ProcessOutput fetched = sim::RunProcess(curl, 20s);
    ASSERT_TRUE(fetched.Finished && fetched.ExitCode == 0) << fetched.Stderr;
    EXPECT_EQ(fetched.Stdout, Manifest());

    FirmwareProcess process(*bed_);
    // The warm-up's manifest is stored before the bridge takes it up; a device announced in that
    // instant goes out unflagged, and is announced again after a restart.
    // curl's request and the warm-up's.
    ASSERT_GE(bed_->Requests(ManifestTarget, 2), 2u) << "the service never asked for the manifest";
    const auto deadline = std::chrono::steady_clock::now() + FirmwareDeadline;
    while (!fs::exists(bed_->Cache() / "manifest.json") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ReadFile(bed_->Cache() / "manifest.json"), Manifest());
    boost::json::value offered = process.Discover(kr726);
    while (!offered.at("firmwareUpdateChecked").as_bool() && std::chrono::steady_clock::now() < deadline)
    {
        process.Call("discover.restart");
        offered = process.Discover(kr726);
    }

    EXPECT_EQ(Flags(offered), "firmwareUpdateChecked=true firmwareUpdateKnown=true firmwareUpdateAvailable=true ");
    EXPECT_EQ(offered.at("firmwareVersion").as_string(), "3.4");
    EXPECT_EQ(Flags(process.Discover(kr741)),
              "firmwareUpdateChecked=true firmwareUpdateKnown=true firmwareUpdateAvailable=true ")
        << "an entry without an address";
    EXPECT_EQ(Flags(process.Discover(tl226)),
              "firmwareUpdateChecked=true firmwareUpdateKnown=false firmwareUpdateAvailable=false ")
        << "a model the manifest does not list";

    const std::string ip = R"({"ip":")" + kr726.AddressText() + R"("})";
    const boost::json::value update = process.Call("upgrade.check", ip);
    EXPECT_EQ(update.at("modelNumber").as_string(), "KR-726");
    EXPECT_EQ(update.at("currentVersion").as_string(), "3.4");
    EXPECT_EQ(update.at("availableVersion").as_string(), "3.5");
    EXPECT_EQ(update.at("downloadUrl").as_string(), "https://" + std::string(ServerName) + std::string(ImageTarget));
    EXPECT_EQ(update.at("sha256").as_string(), Sha256Hex(image));
    EXPECT_TRUE(update.at("localFilePath").is_null()) << "nothing is cached yet";
    EXPECT_EQ(bed_->Requests(ImageTarget), 0u);

    const std::string stored = (bed_->Cache() / "kr" / "kr-726-3.5.bin").string();
    const boost::json::value expectedDownload = {{"ok", true}, {"path", stored}, {"model", "KR-726"}, {"version", "3.5"}};
    EXPECT_EQ(process.Call("upgrade.download", ip), expectedDownload);
    EXPECT_EQ(ReadFile(stored), image);
    EXPECT_EQ(process.Call("upgrade.check", ip).at("localFilePath").as_string(), stored);
    // Cached and verified: the second download asks the server for nothing.
    EXPECT_EQ(process.Call("upgrade.download", ip), expectedDownload);
    EXPECT_EQ(bed_->Requests(ImageTarget), 1u);
    process.Finish();
}

struct UnflaggedCase
{
    std::string name;
    ScriptedReply manifest;
};

class FirmwareUpdateProcessUnflagged : public FirmwareUpdateProcess,
                                       public ::testing::WithParamInterface<UnflaggedCase>
{
};

// The device is announced while the warm-up waits for the manifest, or after it found none; the
// push goes out either way, with the flags as they were.
TEST_P(FirmwareUpdateProcessUnflagged, DevicesAreAnnouncedWithTheirFlagsUntouched)
{
    bed_->Serve(ManifestTarget, GetParam().manifest);
    auto& kr726 = AddDevice("kr-726");
    FirmwareProcess process(*bed_);
    ASSERT_GE(bed_->Requests(ManifestTarget, 1), 1u) << "the service never asked for the manifest";
    EXPECT_EQ(Flags(process.Discover(kr726)), NoFlags);
    process.Finish();
}

ScriptedReply Held()
{
    ScriptedReply reply = ScriptedReply::Ok(Manifest());
    reply.Kind = ReplyKind::StallBody;
    return reply;
}

ScriptedReply Missing()
{
    ScriptedReply reply;
    reply.Status = 404;
    reply.Reason = "Not Found";
    return reply;
}

INSTANTIATE_TEST_SUITE_P(Cases, FirmwareUpdateProcessUnflagged,
                         ::testing::Values(UnflaggedCase{"while the manifest is still coming", Held()},
                                           UnflaggedCase{"when the server has no manifest and nothing is cached",
                                                         Missing()}),
                         orvik::test::NameMember{});

} // namespace

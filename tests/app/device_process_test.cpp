// The device methods, the health schedule and ghost promotion through the built service, with
// simulated devices on loopback, a WebSocket client for the pushes, the log files and a template
// cache under the test's own XDG_CACHE_HOME.
#include "access/cache/TemplateRepository.h"
#include "records/templates/TemplateCacheEntry.h"
#include "service/logging/Logger.h"
#include "sim/DeviceProfile.h"
#include "sim/DeviceSimulator.h"
#include "support/ServiceProcess.h"
#include "support/TempDir.h"
#include "support/WebSocketTestClient.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
namespace sim = orvik::sim;
using namespace std::chrono_literals;
using orvik::test::ServiceProcess;
using orvik::test::ReadFile;
using orvik::test::TempDir;
using orvik::test::WebSocketTestClient;
using Texts = std::vector<std::string>;

constexpr auto DeviceDeadline = 30s;

// The main log files' text ("qx-orvik-rpc-" files left out unless asked for).
std::string LogText(const fs::path& dir, bool rpc = false)
{
    std::string text;
    if (!fs::exists(dir))
        return text;
    for (const auto& item : fs::directory_iterator(dir))
    {
        if (item.path().filename().string().starts_with("qx-orvik-rpc-") == rpc)
            text += ReadFile(item.path());
    }
    return text;
}

// XDG_CACHE_HOME for the services this test starts, restored afterwards.
class CacheHome
{
public:
    explicit CacheHome(const fs::path& path)
    {
        if (const char* old = std::getenv("XDG_CACHE_HOME"))
            old_ = old;
        ::setenv("XDG_CACHE_HOME", path.c_str(), 1);
    }
    ~CacheHome()
    {
        if (old_)
            ::setenv("XDG_CACHE_HOME", old_->c_str(), 1);
        else
            ::unsetenv("XDG_CACHE_HOME");
    }
    CacheHome(const CacheHome&) = delete;
    CacheHome& operator=(const CacheHome&) = delete;

private:
    std::optional<std::string> old_;
};

// The service with a log directory and one WebSocket client the server has registered.
class DeviceProcess
{
public:
    DeviceProcess()
    {
        service_.emplace(std::vector<std::string>{"--log-dir=" + Logs().string()});
        const std::optional<int> port = service_->ReadPortNotice();
        if (!port)
            throw std::runtime_error("no port notice");
        // The server logs from the moment the service serves; a client taken before that is
        // registered but never logged, so the client connects once a ping has been answered.
        if (!service_->Write(R"({"jsonrpc":"2.0","id":"ready","method":"system.ping"})" "\n") ||
            service_->ReadStdoutLine() != R"({"jsonrpc":"2.0","id":"ready","result":{"pong":true}})")
            throw std::runtime_error("the service did not answer a ping");
        if (client_.Connect(static_cast<std::uint16_t>(*port)) != 101)
            throw std::runtime_error("the WebSocket client was refused");
        const auto deadline = std::chrono::steady_clock::now() + DeviceDeadline;
        while (LogText(Logs(), true).find("[ws-server] Client connected") == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the server never registered the WebSocket client");
            std::this_thread::sleep_for(10ms);
        }
    }

    fs::path Logs() const { return dir_.Path() / "logs"; }

    boost::json::value Call(const std::string& method, const std::optional<std::string>& params = std::nullopt)
    {
        const int id = ++nextId_;
        std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + '"';
        if (params)
            line += R"(,"params":)" + *params;
        line += "}\n";
        if (!service_->Write(line))
            throw std::runtime_error("the service stopped reading");
        const std::optional<std::string> response = service_->ReadStdoutLine(DeviceDeadline);
        if (!response)
            throw std::runtime_error("no response to " + method);
        return boost::json::parse(*response);
    }

    // The result of a call that must succeed.
    boost::json::value Result(const std::string& method, const std::optional<std::string>& params = std::nullopt)
    {
        boost::json::value response = Call(method, params);
        if (!response.as_object().contains("result"))
            throw std::runtime_error(method + " failed: " + boost::json::serialize(response));
        return response.at("result");
    }

    std::optional<boost::json::value> NextPush(std::chrono::milliseconds timeout = DeviceDeadline)
    {
        const std::optional<std::string> message = client_.Read(timeout);
        if (!message)
            return std::nullopt;
        return boost::json::parse(*message);
    }

    void Finish()
    {
        service_->CloseStdin();
        EXPECT_EQ(service_->WaitForExitCode(), 0);
    }

private:
    TempDir dir_;
    std::optional<ServiceProcess> service_;
    WebSocketTestClient client_;
    int nextId_ = 0;
};

std::string Ip(const sim::SimulatedDevice& device, const std::string& more = "")
{
    return R"({"ip":")" + device.AddressText() + "\"" + more + "}";
}

TEST(DeviceProcess, ReadsConfiguresRebootsAndLocatesADeviceByAddress)
{
    sim::DeviceSimulator simulator;
    auto& kr = simulator.Add(sim::DeviceOptions("kr-726", {80}));
    DeviceProcess process;

    const boost::json::value info = process.Result("device.info", Ip(kr));
    EXPECT_EQ(info.at("configPort").as_int64(), 80);
    EXPECT_EQ(info.at("deviceState").as_int64(), 0);
    EXPECT_FALSE(info.at("lineInfo").is_null());
    EXPECT_EQ(process.Result("discover.devices"), boost::json::array());

    const boost::json::value config = process.Result("device.config.read", Ip(kr));
    EXPECT_TRUE(config.at("security").at("adminPassword").is_null());
    EXPECT_TRUE(config.at("security").at("userPassword").is_null());
    EXPECT_EQ(config.at("security").at("adminUserName").as_string(), "admin");
    EXPECT_EQ(config.at("security").at("userName").as_string(), "user");

    EXPECT_EQ(process.Result("device.config.write", Ip(kr, R"(,"key":"devname","value":"Line & 2\r\n")")),
              boost::json::parse(R"({"returnCode":"Success"})"));
    EXPECT_EQ(kr.Requests().Targets().back(), "/dev.cgi?devname=Line%20%26%202%0D%0A");
    EXPECT_EQ(kr.Model().Setting("devname"), "Line & 2\r\n");
    process.Result("device.config.write", Ip(kr, R"(,"key":"adminpw","value":"Sup3r-Secret")"));
    EXPECT_EQ(kr.Model().Setting("adminpw"), "Sup3r-Secret");

    // Registered by address, it may be rebooted and located. Its push is the first one: reading
    // and configuring pushed nothing.
    const boost::json::value added = process.Result("discover.add", Ip(kr));
    const auto discovered = process.NextPush();
    ASSERT_TRUE(discovered);
    EXPECT_EQ(discovered->at("type").as_string(), "device.discovered");
    EXPECT_EQ(discovered->at("payload"), added);
    // The baseline read that follows the push is over before the device's requests are counted.
    for (std::optional<boost::json::value> push = process.NextPush();
         push && push->at("type").as_string() != "template.baseline.captured"; push = process.NextPush())
    {
    }
    kr.Requests().Clear();
    EXPECT_EQ(process.Result("device.reboot", Ip(kr)).at("returnCode"), "Success");
    EXPECT_EQ(process.Result("device.locate", Ip(kr)).at("returnCode"), "Success");
    EXPECT_EQ(kr.Requests().Targets(), (Texts{"/description.xml", "/restart.cgi?restart=1", "/description.xml",
                                              "/dev.cgi?buzz=1"}));
    process.Finish();

    const std::string log = LogText(process.Logs());
    EXPECT_THAT(log, testing::HasSubstr("adminpw=***"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("Sup3r-Secret")));
    EXPECT_THAT(log, testing::HasSubstr("Rebooting device at " + kr.AddressText() + ":80"));
}

// The one test on the real period: a registered device that stops answering is pushed as
// Offline by the first pass, 30 s after the start.
TEST(DeviceProcess, ADeviceThatStopsAnsweringIsPushedOfflineByTheHealthCheck)
{
    sim::DeviceSimulator simulator;
    auto& kr = simulator.Add(sim::DeviceOptions("kr-726", {80}));
    DeviceProcess process;
    EXPECT_EQ(process.Result("discover.start"), boost::json::parse(R"({"ok":true})"));
    const auto started = std::chrono::steady_clock::now();
    process.Result("discover.add", Ip(kr));
    ASSERT_TRUE(process.NextPush());
    // The baseline read that follows every discovered device ends before the device goes, and
    // its pushes (the record's refreshed details among them) are not the health check's.
    for (std::optional<boost::json::value> push = process.NextPush();
         push && push->at("type").as_string() != "template.baseline.captured"; push = process.NextPush())
    {
    }
    kr.Stop();

    std::optional<boost::json::value> updated;
    while (std::chrono::steady_clock::now() - started < 36s)
    {
        updated = process.NextPush(std::chrono::duration_cast<std::chrono::milliseconds>(
            36s - (std::chrono::steady_clock::now() - started)));
        if (!updated || updated->at("type").as_string() == "device.updated")
            break;
    }
    ASSERT_TRUE(updated) << "no device.updated within 36 s of the start";
    EXPECT_EQ(updated->at("type").as_string(), "device.updated");
    EXPECT_EQ(updated->at("payload").at("deviceState").as_int64(), 0);
    EXPECT_EQ(updated->at("payload").at("ipAddress").as_string(), kr.AddressText());
    process.Finish();
    EXPECT_THAT(LogText(process.Logs()), testing::HasSubstr(" at " + kr.AddressText() + " went offline"));
}

// A baseline as the service keeps it, in the cache under `home`.
void CacheBaseline(const fs::path& home, const std::string& mac, const std::string& ip, std::int32_t webPort)
{
    const orvik::access::TemplateRepository repository(orvik::logging::LoggerFactory::Null(),
                                                       (home / "qx-orvik" / "templates").string());
    const auto identity = std::make_shared<const orvik::records::DeviceIdentitySection>(
        orvik::records::DeviceIdentitySection{.Mac = mac, .Ip = ip});
    const auto network = std::make_shared<const orvik::records::NetworkTemplateSection>(
        orvik::records::NetworkTemplateSection{.WebPort = webPort});
    repository.SaveEntry(orvik::records::TemplateCacheEntry{
        mac,
        std::make_shared<const orvik::records::DeviceTemplate>(
            orvik::records::DeviceTemplate{.Identity = identity, .Network = network}),
        orvik::DateTimeOffset::UtcNow()});
}

TEST(DeviceProcess, CachedDevicesAnsweringWithTheirMacArePromotedOnRequestAndOthersAreWarned)
{
    sim::DeviceSimulator simulator;
    auto& ghost = simulator.Add(sim::DeviceOptions("kr-726", {5001}));
    auto& stranger = simulator.Add(sim::DeviceOptions("tl-226", {80}));
    TempDir home;
    CacheBaseline(home.Path(), sim::MacForAddress(ghost.Address()), ghost.AddressText(), 5001);
    CacheBaseline(home.Path(), "02:00:00:00:00:77", stranger.AddressText(), 80);
    std::ofstream(home.Path() / "qx-orvik" / "templates" / "notes.json") << "{}";
    const CacheHome cacheHome(home.Path());
    DeviceProcess process;

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(process.Result("discover.promoteGhosts"), boost::json::parse(R"({"ok":true})"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);

    const auto push = process.NextPush();
    ASSERT_TRUE(push);
    EXPECT_EQ(push->at("type").as_string(), "device.discovered");
    EXPECT_EQ(push->at("payload").at("ipAddress").as_string(), ghost.AddressText());
    EXPECT_EQ(push->at("payload").at("configPort").as_int64(), 5001);
    EXPECT_EQ(push->at("payload").at("deviceState").as_int64(), 1);
    EXPECT_TRUE(push->at("payload").at("lineInfo").is_null());
    process.Finish();

    const std::string log = LogText(process.Logs());
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("GhostPromoter: promoted cached device"), 1u);
    EXPECT_EQ(count("Device discovered: "), 1u) << "the stranger is not registered";
    EXPECT_THAT(log, testing::HasSubstr("via GhostPromoter"));
    EXPECT_THAT(log, testing::HasSubstr("GhostPromoter: promoted cached device " + sim::MacForAddress(ghost.Address())));
    EXPECT_THAT(log, testing::HasSubstr("GhostPromoter: cached IP " + stranger.AddressText() + " responded with MAC " +
                                        sim::MacForAddress(stranger.Address()) +
                                        ", expected 02:00:00:00:00:77 \u2014 DHCP churn"));
}

} // namespace

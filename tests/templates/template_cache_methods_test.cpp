// "template.getCachedEntry", "template.listCachedEntries", "template.refreshBaseline" and
// "template.recheckDrift" through the JSON-RPC dispatcher, with the real configuration fetcher
// against simulated devices on 127.x addresses and a real cache directory.
#include "templates/rpc/TemplateHandler.h"

#include "access/cache/TemplateRepository.h"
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
#include "support/CapturingLogSink.h"
#include "support/DiscoveryFakes.h"
#include "support/RecordingNetworkProvider.h"
#include "support/RuntimeTest.h"
#include "support/TempDir.h"
#include "templates/DeviceConfigFetcher.h"
#include "templates/TemplateAutoDownloader.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace orvik::templates
{
namespace
{

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

class OneLineTransport final : public service::IRpcTransport
{
public:
    explicit OneLineTransport(std::string line) : line_(std::move(line)) {}

    boost::asio::awaitable<std::optional<std::string>> ReadLineAsync(runtime::CancellationToken token) override
    {
        token.ThrowIfCancellationRequested();
        co_return std::exchange(line_, std::nullopt);
    }

    boost::asio::awaitable<void> WriteLineAsync(std::string_view text) override
    {
        output_.emplace_back(text);
        co_return;
    }

    const Texts& Output() const { return output_; }

private:
    std::optional<std::string> line_;
    Texts output_;
};

class TemplateCacheMethodsTest : public orvik::test::RuntimeTest
{
protected:
    TemplateCacheMethodsTest()
    {
        loggers_.SetSink(sink_);
        service::RpcBinder binder(methods_);
        handler_.Register(binder);
        subscription_ = keeper_->BaselineFailed().Subscribe(
            [this](BaselineSender, const BaselineFailedEventArgs& args)
            {
                const std::lock_guard lock(mutex_);
                failures_.push_back(args.Mac + " " + args.Reason);
            });
        diffs_ = keeper_->DiffUpdated().Subscribe(
            [this](BaselineSender, const DiffUpdatedEventArgs& args)
            {
                const std::lock_guard lock(mutex_);
                failures_.push_back("diff " + args.Mac);
            });
    }

    ~TemplateCacheMethodsTest() override { Run(keeper_->DisposeAsync()); }

    boost::json::value Call(const std::string& method, const std::string& params)
    {
        std::string line = R"({"jsonrpc":"2.0","id":7,"method":")" + method + "\"";
        if (!params.empty())
            line += ",\"params\":" + params;
        line += "}";
        OneLineTransport transport(line);
        service::JsonRpcDispatcher dispatcher(methods_, transport, loggers_);
        Run(dispatcher.RunAsync({}));
        EXPECT_EQ(transport.Output().size(), 1u);
        return transport.Output().empty() ? boost::json::value() : boost::json::parse(transport.Output().front());
    }

    static std::string MacParams(std::string_view mac) { return R"({"mac":")" + std::string(mac) + "\"}"; }

    std::shared_ptr<records::QuorvexDevice> Register(sim::SimulatedDevice& device)
    {
        auto record = Run(manager_.GetDeviceInfoAsync(device.Address(), {}));
        EXPECT_NE(record, nullptr);
        EXPECT_TRUE(discovery_->AddPromotedDevice(record, "SSDP"));
        device.Requests().Clear();
        return record;
    }

    std::string FileText(std::string_view mac) const
    {
        std::ifstream in(repository_->PathFor(mac), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    Texts Events()
    {
        const std::lock_guard lock(mutex_);
        return failures_;
    }

    sim::DeviceSimulator simulator_;
    std::shared_ptr<orvik::test::CapturingLogSink> sink_ = std::make_shared<orvik::test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
    std::shared_ptr<orvik::test::RecordingNetworkProvider> network_ =
        std::make_shared<orvik::test::RecordingNetworkProvider>();
    // Generous time-outs: on a loaded machine a simulated page has taken longer than 400 ms.
    std::shared_ptr<access::XmlEndpointClient> xml_ =
        std::make_shared<access::XmlEndpointClient>(network_, loggers_, 2s);
    std::shared_ptr<access::CgiCommandClient> cgi_ =
        std::make_shared<access::CgiCommandClient>(network_, loggers_, 2s);
    std::shared_ptr<access::ConfigPortDetector> detector_ = std::make_shared<access::ConfigPortDetector>(xml_, loggers_);
    std::shared_ptr<discovery::DiscoveryService> discovery_ = std::make_shared<discovery::DiscoveryService>(
        std::vector<std::shared_ptr<discovery::IDiscoveryAdapter>>{}, loggers_,
        std::make_shared<orvik::test::FakeNetworkProvider>());
    discovery::DeviceManager manager_{discovery_, discovery::DeviceAccess{xml_, cgi_, detector_}, loggers_};
    orvik::test::TempDir cache_{"orvik-cache-methods"};
    std::shared_ptr<access::TemplateRepository> repository_ =
        std::make_shared<access::TemplateRepository>(loggers_, cache_.Path().string());
    std::shared_ptr<TemplateAutoDownloader> keeper_ = std::make_shared<TemplateAutoDownloader>(
        repository_, std::make_shared<DefaultDeviceConfigFetcher>(detector_, xml_), loggers_);
    TemplateHandler handler_{manager_, detector_, xml_, cgi_, nullptr, &DateTimeOffset::UtcNow, keeper_};
    service::MethodTable methods_;
    runtime::Subscription subscription_;
    runtime::Subscription diffs_;
    std::mutex mutex_;
    Texts failures_;
};

TEST_F(TemplateCacheMethodsTest, AStoredEntryIsFoundByItsMacWrittenWithEitherSeparatorInEitherCase)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726"));
    const auto record = Register(device);
    const std::string mac = *record->MacAddress();
    EXPECT_EQ(Call("template.recheckDrift", MacParams(mac)).at("result"),
              boost::json::parse(R"({"mac":")" + mac + R"(","skipped":false})"));

    std::string dashed = mac;
    std::replace(dashed.begin(), dashed.end(), ':', '-');
    std::string lower = dashed;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const boost::json::value expected = Call("template.getCachedEntry", MacParams(mac)).at("result");
    ASSERT_TRUE(expected.is_object());
    EXPECT_EQ(expected.at("mac").as_string(), mac);
    for (const std::string& form : {dashed, lower})
        EXPECT_EQ(Call("template.getCachedEntry", MacParams(form)).at("result"), expected) << form;

    EXPECT_TRUE(Call("template.getCachedEntry", MacParams("00:00:00:00:00:01")).at("result").is_null());
    const boost::json::value refused = Call("template.getCachedEntry", MacParams("not-a-mac"));
    EXPECT_TRUE(refused.as_object().contains("error")) << refused;
}

TEST_F(TemplateCacheMethodsTest, TheListLeavesOutAStrayAndACorruptFileBesideGoodEntries)
{
    auto& first = simulator_.Add(sim::DeviceOptions("kr-726"));
    auto& second = simulator_.Add(sim::DeviceOptions("tl-226"));
    for (auto* device : {&first, &second})
        Call("template.recheckDrift", MacParams(*Register(*device)->MacAddress()));
    std::ofstream(cache_.Path() / "notes.json") << "my notes";
    std::ofstream(cache_.Path() / "11-22-33-44-55-66.json") << "{ broken";

    const boost::json::value listed = Call("template.listCachedEntries", "").at("result");
    ASSERT_TRUE(listed.is_array()) << listed;
    EXPECT_EQ(listed.as_array().size(), 2u);
    EXPECT_EQ(orvik::test::MessagesAt(sink_->Entries(), logging::LogLevel::Warning).size(), 2u);
}

TEST_F(TemplateCacheMethodsTest, ARefreshThatReadsNothingKeepsTheOldBaselineAndAHealthyOneReplacesIt)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726"));
    const std::string mac = *Register(device)->MacAddress();
    Call("template.recheckDrift", MacParams(mac));
    const std::string before = FileText(mac);
    ASSERT_FALSE(before.empty());

    device.Faults().Set("/devinfo.xml", sim::faults::Status(500));
    std::string lower = mac;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(Call("template.refreshBaseline", MacParams(lower)).at("result"),
              boost::json::parse(R"({"mac":")" + lower + R"(","capturedAt":null})"));
    EXPECT_EQ(FileText(mac), before) << "the old baseline is kept byte for byte";
    EXPECT_EQ(Events().back(), mac + " Device returned no configuration.");

    device.Faults().ClearAll();
    const boost::json::value renewed = Call("template.refreshBaseline", MacParams(mac)).at("result");
    ASSERT_TRUE(renewed.at("capturedAt").is_string()) << renewed;
    EXPECT_NE(FileText(mac), before);
    EXPECT_EQ(boost::json::parse(FileText(mac)).at("capturedAt"), renewed.at("capturedAt"));
}

TEST_F(TemplateCacheMethodsTest, AMacNoRegisteredDeviceHasFailsARefreshAndSkipsARecheck)
{
    const boost::json::value refused = Call("template.refreshBaseline", MacParams("00:00:00:00:00:01"));
    ASSERT_TRUE(refused.as_object().contains("error")) << refused;
    EXPECT_NE(std::string(refused.at("error").at("message").as_string()).find("No discovered device with MAC 00:00:00:00:00:01"),
              std::string::npos);
    EXPECT_EQ(Call("template.recheckDrift", MacParams("00-00-00-00-00-01")).at("result"),
              boost::json::parse(R"({"mac":"00-00-00-00-00-01","skipped":true})"));
    EXPECT_TRUE(Events().empty());
}

} // namespace
} // namespace orvik::templates

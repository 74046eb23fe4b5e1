// The discovery methods bound into a method table, called as the dispatcher calls them: the
// no-discovery flag, the methods that read no params, and the snapshot's device list.
#include "discovery/rpc/DiscoveryHandler.h"
#include "discovery/DeviceManager.h"
#include "discovery/DiscoveryService.h"
#include "service/jsonrpc/RpcBinder.h"
#include "support/DiscoveryFakes.h"
#include "support/RuntimeTest.h"

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

class DiscoveryHandlerTest : public test::RuntimeTest
{
protected:
    // The answer as the dispatcher would write it.
    std::string Call(DiscoveryHandler& handler, const std::string& method, std::optional<std::string> params = {})
    {
        service::MethodTable methods;
        service::RpcBinder binder(methods);
        handler.Register(binder);
        EXPECT_EQ(methods.Size(), 7u);
        std::optional<boost::json::value> parsed;
        if (params)
            parsed = boost::json::parse(*params);
        const service::RpcResult result = Run((*methods.Find(method))(std::move(parsed), {}));
        return result ? boost::json::serialize(*result) : "null";
    }

    std::shared_ptr<test::AdapterTrace> trace_ = std::make_shared<test::AdapterTrace>();
    std::shared_ptr<test::FakeAdapter> ssdp_ = std::make_shared<test::FakeAdapter>("SSDP", trace_);
    std::shared_ptr<DiscoveryService> discovery_ = std::make_shared<DiscoveryService>(
        std::vector<std::shared_ptr<IDiscoveryAdapter>>{ssdp_}, logging::LoggerFactory::Null(),
        std::make_shared<test::FakeNetworkProvider>());
    DeviceManager manager_{discovery_, logging::LoggerFactory::Null()};
};

TEST_F(DiscoveryHandlerTest, WithTheNoDiscoveryFlagStartAndRestartAreSkippedAndStopStillStops)
{
    DiscoveryHandler handler(manager_, logging::LoggerFactory::Null(), true);
    EXPECT_EQ(Call(handler, "discover.start"), R"({"ok":true,"skipped":true})");
    EXPECT_EQ(Call(handler, "discover.restart", "[1]"), R"({"ok":true,"skipped":true})");
    EXPECT_TRUE(trace_->Steps().empty());
    EXPECT_EQ(Call(handler, "discover.stop"), R"({"ok":true})");
    EXPECT_EQ(trace_->Steps(), std::vector<std::string>{"stop SSDP"});
}

TEST_F(DiscoveryHandlerTest, WithoutTheFlagStartRestartAndPromoteGhostsAnswerOk)
{
    DiscoveryHandler handler(manager_, logging::LoggerFactory::Null(), false);
    EXPECT_EQ(Call(handler, "discover.start", R"({"x":1})"), R"({"ok":true})");
    EXPECT_EQ(Call(handler, "discover.restart"), R"({"ok":true})");
    EXPECT_EQ(Call(handler, "discover.promoteGhosts"), R"({"ok":true})");
    EXPECT_EQ(trace_->Steps(), (std::vector<std::string>{"start SSDP", "stop SSDP", "start SSDP"}));
    EXPECT_EQ(Call(handler, "discover.devices"), "[]");
    EXPECT_EQ(Call(handler, "neighborhood.devices"), "[]");
}

TEST_F(DiscoveryHandlerTest, TheSnapshotListsEachDeviceWithNullForWhatItLacks)
{
    DiscoveryHandler handler(manager_, logging::LoggerFactory::Null(), false);
    Call(handler, "discover.start");
    const auto device = test::MakeDevice("00:11:22:33:44:55", std::nullopt, "TL-226");
    device->SetFamily(records::DeviceFamily::TL);
    ssdp_->Report(device);
    ssdp_->Report(test::MakeDevice("00:11:22:33:44:66", "fe80::1"));
    EXPECT_EQ(boost::json::serialize(BuildDeviceList(manager_)),
              R"([{"model":"TL-226","ip":null,"mac":"00:11:22:33:44:55","firmware":null,"family":"TL",)"
              R"("interface":null,"interfaceType":null},)"
              R"({"model":null,"ip":"fe80::1","mac":"00:11:22:33:44:66","firmware":null,"family":"KR",)"
              R"("interface":null,"interfaceType":null}])");
    const boost::json::value listed = boost::json::parse(Call(handler, "discover.devices"));
    ASSERT_EQ(listed.as_array().size(), 2u);
    EXPECT_TRUE(listed.at(0).at("ipAddress").is_null());
    EXPECT_EQ(listed.at(1).at("ipAddress").as_string(), "fe80::1");
}

} // namespace
} // namespace orvik::discovery

// The manual entry adapter against simulated devices on their own loopback addresses: which
// ports and pages it asks for, the record it builds, what it reports and logs.
#include "discovery/adapters/ManualEntryAdapter.h"
#include "access/comms/XmlEndpointClient.h"
#include "access/network/DefaultNetworkProvider.h"
#include "records/models/QuorvexDevice.h"
#include "service/logging/Logger.h"
#include "sim/DeviceSimulator.h"
#include "sim/LoopbackAddress.h"
#include "support/CapturingLogSink.h"
#include "support/RuntimeTest.h"
#include "support/TestNames.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::discovery
{
namespace
{

using Texts = std::vector<std::string>;

// "port target" for every request the device received, in order.
Texts PortsAndPages(sim::SimulatedDevice& device)
{
    Texts seen;
    for (const sim::HttpRequest& request : device.Requests().All())
        seen.push_back(std::to_string(request.LocalPort) + " " + request.Target);
    return seen;
}

class ManualEntryAdapterTest : public test::RuntimeTest
{
protected:
    ManualEntryAdapterTest() { loggers_.SetSink(sink_); }

    std::shared_ptr<records::QuorvexDevice> Add(const boost::asio::ip::address& address,
                                                runtime::CancellationToken token = {})
    {
        return Run(adapter_.AddDeviceAsync(address, std::move(token)));
    }

    // Counts the adapter's reports while subscribed.
    runtime::Subscription Listen()
    {
        return adapter_.DeviceDiscovered().Subscribe(
            [this](EventSender sender, const DiscoveryEventArgs& report)
            {
                EXPECT_EQ(sender, &adapter_);
                reports_.push_back(report);
            });
    }

    Texts Messages(logging::LogLevel level) const
    {
        Texts messages;
        for (const logging::LogEntry& entry : sink_->Entries())
        {
            if (entry.Level == level && entry.Category == logging::kDiscoveryCategory)
                messages.push_back(entry.Message);
        }
        return messages;
    }

    sim::DeviceSimulator simulator_;
    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
    ManualEntryAdapter adapter_{std::make_shared<access::XmlEndpointClient>(
                                    std::make_shared<access::DefaultNetworkProvider>(), loggers_),
                                loggers_};
    std::vector<DiscoveryEventArgs> reports_;
};

TEST_F(ManualEntryAdapterTest, AnIoModuleOnTheFirstPortIsBuiltReportedAndLoggedWithItsLines)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726", {9000, 80, 5001}));
    auto subscription = Listen();
    const DateTimeOffset before = DateTimeOffset::UtcNow();
    const auto added = Add(device.Address());
    ASSERT_NE(added, nullptr);

    const records::QuorvexDeviceSnapshot values = added->Snapshot();
    EXPECT_EQ(values.IPAddress, boost::asio::ip::address(device.Address()));
    EXPECT_EQ(values.ConfigPort, 9000);
    EXPECT_EQ(values.DeviceState, records::DeviceState::Online);
    EXPECT_TRUE(values.ManuallyAdded);
    EXPECT_EQ(values.LastSeen, values.FirstAdded);
    EXPECT_GE(values.FirstAdded, before);
    EXPECT_EQ(values.ModelNumber, "KR-726");
    EXPECT_EQ(values.Family, records::DeviceFamily::KR);
    ASSERT_NE(values.LineInfo, nullptr);
    EXPECT_EQ(PortsAndPages(device), (Texts{"9000 /description.xml", "9000 /lineinfo.xml"}));

    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].Device, added);
    EXPECT_EQ(reports_[0].AdapterName, "Manual");
    EXPECT_EQ(Messages(logging::LogLevel::Information),
              Texts{"Manually added device " + *values.MacAddress + " at " + device.AddressText() + ":9000"});
}

TEST_F(ManualEntryAdapterTest, ADeviceOnlyOn5001IsFoundAfterTheOtherPortsFailed)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-741", {5001}));
    const auto added = Add(device.Address());
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->ConfigPort(), 5001);
    EXPECT_NE(added->LineInfo(), nullptr);
    EXPECT_EQ(PortsAndPages(device), (Texts{"5001 /description.xml", "5001 /lineinfo.xml"}));
}

struct FamilyCase
{
    std::string name;
    std::string profile;
    std::uint16_t port;
};

class ManualEntryFamilies : public ManualEntryAdapterTest, public testing::WithParamInterface<FamilyCase>
{
};

TEST_P(ManualEntryFamilies, OtherFamiliesGetTheDescriptionOnly)
{
    auto& device = simulator_.Add(sim::DeviceOptions(GetParam().profile, {GetParam().port}));
    const auto added = Add(device.Address());
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->ConfigPort(), GetParam().port);
    EXPECT_EQ(added->LineInfo(), nullptr);
    EXPECT_EQ(PortsAndPages(device), Texts{std::to_string(GetParam().port) + " /description.xml"});
}

INSTANTIATE_TEST_SUITE_P(Table, ManualEntryFamilies,
                         testing::Values(FamilyCase{"TL on 80", "tl-226", 80}, FamilyCase{"QX on 5001", "qx-360", 5001},
                                         FamilyCase{"NX on 9000", "nx-2640", 9000}),
                         test::NameMember{});

TEST_F(ManualEntryAdapterTest, ADescriptionWithoutMacIsStillBuiltLoggedAndReported)
{
    sim::DeviceOptions options("qx-360", {9000});
    options.MacAddress = "";
    auto& device = simulator_.Add(options);
    auto subscription = Listen();
    const auto added = Add(device.Address());
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->MacAddress(), std::nullopt);
    EXPECT_EQ(reports_.size(), 1u);
    EXPECT_EQ(Messages(logging::LogLevel::Information),
              Texts{"Manually added device (null) at " + device.AddressText() + ":9000"});
}

TEST_F(ManualEntryAdapterTest, WithoutSubscribersEveryCallBuildsANewRecord)
{
    auto& device = simulator_.Add(sim::DeviceOptions("tl-226", {9000}));
    const auto first = Add(device.Address());
    const auto second = Add(device.Address());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(Messages(logging::LogLevel::Information).size(), 2u);
}

TEST_F(ManualEntryAdapterTest, WhereNothingAnswersThreeProbesEndInNoneAndOneWarning)
{
    const boost::asio::ip::address nobody = sim::NextLoopbackAddress();
    auto subscription = Listen();
    EXPECT_EQ(Add(nobody), nullptr);
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(Messages(logging::LogLevel::Warning),
              Texts{"Failed to add device manually at " + nobody.to_string() + " \u2014 no port responded"});
    // The XML client logs each failed probe once, under its own category.
    std::size_t probes = 0;
    for (const auto& entry : sink_->Entries())
        probes += entry.Message.starts_with("Failed to retrieve description.xml from ") ? 1 : 0;
    EXPECT_EQ(probes, 3u);
}

TEST_F(ManualEntryAdapterTest, TheCallersCancellationEndsTheAddWithoutWarningOrReport)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726", {9000}));
    runtime::CancellationSource cancel;
    cancel.Cancel();
    auto subscription = Listen();
    EXPECT_THROW(Add(device.Address(), cancel.Token()), runtime::OperationCanceledError);
    EXPECT_TRUE(reports_.empty());
    EXPECT_TRUE(Messages(logging::LogLevel::Warning).empty());
}

} // namespace
} // namespace orvik::discovery

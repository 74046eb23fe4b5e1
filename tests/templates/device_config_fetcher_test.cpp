// The configuration fetcher against simulated devices on 127.x addresses: which pages each family
// costs, in which order, what a failed page leaves out, and when it gives up.
#include "templates/DeviceConfigFetcher.h"

#include "access/comms/ConfigPortDetector.h"
#include "access/comms/XmlEndpointClient.h"
#include "records/models/QuorvexDevice.h"
#include "service/runtime/Errors.h"
#include "sim/DeviceSimulator.h"
#include "support/RecordingNetworkProvider.h"
#include "support/RuntimeTest.h"
#include "support/TestNames.h"

#include <gtest/gtest.h>

namespace orvik::templates
{
namespace
{

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

class DeviceConfigFetcherTest : public orvik::test::RuntimeTest
{
protected:
    static std::shared_ptr<records::QuorvexDevice> RecordOf(const sim::SimulatedDevice& device,
                                                            records::DeviceFamily family)
    {
        records::QuorvexDeviceSnapshot values;
        values.MacAddress = "00:1A:2B:3C:4D:5E";
        values.IPAddress = boost::asio::ip::address(device.Address());
        values.Family = family;
        return std::make_shared<records::QuorvexDevice>(std::move(values));
    }

    std::optional<DeviceConfigSnapshot> Fetch(const records::QuorvexDevice& record,
                                              runtime::CancellationToken token = {})
    {
        return Run(fetcher_.TryFetchAsync(record, std::move(token)));
    }

    sim::DeviceSimulator simulator_;
    logging::LoggerFactory loggers_;
    // Generous time-outs: on a loaded machine a simulated page has taken longer than 400 ms.
    std::shared_ptr<access::XmlEndpointClient> xml_ = std::make_shared<access::XmlEndpointClient>(
        std::make_shared<orvik::test::RecordingNetworkProvider>(), loggers_, 2s);
    DefaultDeviceConfigFetcher fetcher_{std::make_shared<access::ConfigPortDetector>(xml_, loggers_), xml_};
};

TEST_F(DeviceConfigFetcherTest, AKrDeviceCostsDescriptionInformationAndLinePagesInThatOrder)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726"));
    const auto snapshot = Fetch(*RecordOf(device, records::DeviceFamily::KR));

    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(device.Requests().Targets(), (Texts{"/description.xml", "/devinfo.xml", "/lineinfo.xml"}));
    EXPECT_EQ(snapshot->Family, records::DeviceFamily::KR);
    EXPECT_TRUE(snapshot->LineInfo.has_value());
    EXPECT_FALSE(snapshot->Ports.has_value());
}

TEST_F(DeviceConfigFetcherTest, AKrDeviceWhoseLinePageFailsStillGivesItsInformation)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726"));
    device.Faults().Set("/lineinfo.xml", sim::faults::Status(500));
    const auto snapshot = Fetch(*RecordOf(device, records::DeviceFamily::KR));

    ASSERT_TRUE(snapshot.has_value());
    EXPECT_FALSE(snapshot->LineInfo.has_value());
    EXPECT_FALSE(snapshot->Ports.has_value());
}

struct SerialCase
{
    std::string name;
    // None: the record has no serial capability; else its port count.
    std::optional<std::int32_t> recordedPorts;
    Texts failingPages;
    Texts pagesAfterInformation;
    // None: no port list; else the PortIndex of each port read.
    std::optional<std::vector<std::int32_t>> portsRead;
};

class SerialPorts : public DeviceConfigFetcherTest, public ::testing::WithParamInterface<SerialCase>
{
};

TEST_P(SerialPorts, ReadOneAfterAnotherAndLeaveOutThoseThatFail)
{
    const SerialCase& c = GetParam();
    auto& device = simulator_.Add(sim::DeviceOptions("tl-226"));
    for (const std::string& page : c.failingPages)
        device.Faults().Set(page, sim::faults::Status(404));
    auto record = RecordOf(device, records::DeviceFamily::TL);
    if (c.recordedPorts)
    {
        record->Update([&](records::QuorvexDeviceSnapshot& values)
                       { values.Capabilities.Serial = std::make_shared<records::SerialCapability>(
                             records::SerialCapability{*c.recordedPorts}); });
    }

    const auto snapshot = Fetch(*record);

    ASSERT_TRUE(snapshot.has_value());
    Texts expected{"/description.xml", "/devinfo.xml"};
    expected.insert(expected.end(), c.pagesAfterInformation.begin(), c.pagesAfterInformation.end());
    EXPECT_EQ(device.Requests().Targets(), expected);
    EXPECT_FALSE(snapshot->LineInfo.has_value());
    ASSERT_EQ(snapshot->Ports.has_value(), c.portsRead.has_value());
    if (c.portsRead)
    {
        std::vector<std::int32_t> indexes;
        for (const records::PortInfo& port : *snapshot->Ports)
            indexes.push_back(port.PortIndex);
        EXPECT_EQ(indexes, *c.portsRead);
    }
}

INSTANTIATE_TEST_SUITE_P(
    DeviceConfigFetcher, SerialPorts,
    ::testing::Values(
        SerialCase{"the record's count decides how many pages are read", 2, {}, {"/p1", "/p2"},
                   std::vector<std::int32_t>{1, 2}},
        SerialCase{"a second page that fails leaves a list without port 2", 2, {"/p2"}, {"/p1", "/p2"},
                   std::vector<std::int32_t>{1}},
        SerialCase{"pages that all fail leave an empty list", 2, {"/p1", "/p2"}, {"/p1", "/p2"},
                   std::vector<std::int32_t>{}},
        SerialCase{"a recorded count of zero reads no port page", 0, {}, {}, std::nullopt},
        SerialCase{"without a serial capability the information page's count is read", std::nullopt, {},
                   {"/p1", "/p2"}, std::vector<std::int32_t>{1, 2}}),
    orvik::test::NameMember{});

TEST_F(DeviceConfigFetcherTest, AQxDeviceCostsOnlyItsInformationPage)
{
    auto& device = simulator_.Add(sim::DeviceOptions("qx-360"));
    const auto snapshot = Fetch(*RecordOf(device, records::DeviceFamily::QX));

    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(device.Requests().Targets(), (Texts{"/description.xml", "/devinfo.xml"}));
    EXPECT_FALSE(snapshot->LineInfo.has_value());
    EXPECT_FALSE(snapshot->Ports.has_value());
}

TEST_F(DeviceConfigFetcherTest, GivesUpWithoutAnAddressAPortOrAnInformationPage)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726"));
    auto noAddress = RecordOf(device, records::DeviceFamily::KR);
    noAddress->SetIPAddress(std::nullopt);
    EXPECT_FALSE(Fetch(*noAddress).has_value());
    EXPECT_EQ(device.Requests().Count(), 0u) << "no address, no traffic";

    device.Faults().Set("/devinfo.xml", sim::faults::Status(500));
    EXPECT_FALSE(Fetch(*RecordOf(device, records::DeviceFamily::KR)).has_value());
    EXPECT_EQ(device.Requests().Targets(), (Texts{"/description.xml", "/devinfo.xml"}));

    auto& silent = simulator_.Add(sim::DeviceOptions("kr-726", {80}));
    silent.Faults().Set("/description.xml", sim::faults::Status(404));
    EXPECT_FALSE(Fetch(*RecordOf(silent, records::DeviceFamily::KR)).has_value());
    for (const std::string& target : silent.Requests().Targets())
        EXPECT_EQ(target, "/description.xml");
}

TEST_F(DeviceConfigFetcherTest, ACancelledTokenRaisesInsteadOfGivingNone)
{
    auto& device = simulator_.Add(sim::DeviceOptions("kr-726"));
    runtime::CancellationSource cancelled;
    cancelled.Cancel();
    EXPECT_THROW(Fetch(*RecordOf(device, records::DeviceFamily::KR), cancelled.Token()),
                 runtime::OperationCanceledError);
}

} // namespace
} // namespace orvik::templates

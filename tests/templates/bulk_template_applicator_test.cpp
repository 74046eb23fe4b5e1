// Writing one template to many devices: how many applies run at once against simulated devices,
// the order slots are handed out in, the reports, and
// what a throwing apply, a repeated address and a cancellation make of the result.
#include "templates/BulkTemplateApplicator.h"

#include "access/comms/CgiCommandClient.h"
#include "access/comms/XmlEndpointClient.h"
#include "records/templates/DeviceTemplateJson.h"
#include "service/json/IpAddressJson.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"
#include "sim/DeviceSimulator.h"
#include "support/RecordingNetworkProvider.h"
#include "support/RuntimeTest.h"
#include "support/TestNames.h"
#include "templates/TemplateApplicator.h"

#include <atomic>
#include <mutex>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::templates
{
namespace
{

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

std::shared_ptr<const records::DeviceTemplate> DeviceNameTemplate()
{
    return records::ReadDeviceTemplate(boost::json::parse(R"({"device":{"name":"Line 7"}})"));
}

DeviceTarget Target(const std::string& address)
{
    return DeviceTarget{boost::asio::ip::make_address(address), 80};
}

// Every report, from whichever thread made it.
class ReportLog
{
public:
    BulkProgressReceiver Receiver()
    {
        return [this](const BulkApplyProgress& report)
        {
            const std::lock_guard lock(mutex_);
            reports_.push_back(report);
        };
    }

    std::vector<BulkApplyProgress> Reports() const
    {
        const std::lock_guard lock(mutex_);
        return reports_;
    }

    std::vector<std::string> Applying() const
    {
        std::vector<std::string> addresses;
        for (const auto& report : Reports())
        {
            if (report.Status == "applying")
                addresses.push_back(report.CurrentDeviceIp);
        }
        return addresses;
    }

private:
    mutable std::mutex mutex_;
    std::vector<BulkApplyProgress> reports_;
};

class BulkTemplateApplicatorTest : public orvik::test::RuntimeTest
{
protected:
    // `count` KR devices whose description page answers late, so that applies overlap.
    std::vector<DeviceTarget> SlowDevices(std::size_t count)
    {
        std::vector<DeviceTarget> targets;
        for (std::size_t i = 0; i < count; ++i)
        {
            auto& device = simulator_.Add(sim::DeviceOptions("kr-726"));
            device.Faults().Set("/description.xml", sim::faults::DelayHeaders(60ms));
            targets.push_back(DeviceTarget{device.Address(), device.Port()});
        }
        return targets;
    }

    // The real applicator, counting the applies under way.
    BulkTemplateApplicator::ApplyFunction CountingApply()
    {
        return [this](boost::asio::ip::address ip, std::int32_t port,
                      std::shared_ptr<const records::DeviceTemplate> wanted, bool dryRun,
                      runtime::CancellationToken token) -> boost::asio::awaitable<TemplateApplyResult>
        {
            const int now = running_.fetch_add(1) + 1;
            for (int seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);)
            {
            }
            TemplateApplyResult result =
                co_await applicator_->ApplyAsync(ip, port, wanted, dryRun, nullptr, token);
            running_.fetch_sub(1);
            co_return result;
        };
    }

    sim::DeviceSimulator simulator_{4};
    logging::LoggerFactory loggers_;
    std::shared_ptr<orvik::test::RecordingNetworkProvider> network_ =
        std::make_shared<orvik::test::RecordingNetworkProvider>();
    std::shared_ptr<access::XmlEndpointClient> xml_ =
        std::make_shared<access::XmlEndpointClient>(network_, loggers_, 2000ms);
    std::shared_ptr<access::CgiCommandClient> cgi_ =
        std::make_shared<access::CgiCommandClient>(network_, loggers_, 2000ms);
    std::shared_ptr<TemplateApplicator> applicator_ = std::make_shared<TemplateApplicator>(cgi_, xml_);
    BulkTemplateApplicator bulk_{applicator_};
    std::atomic<int> running_{0};
    std::atomic<int> peak_{0};
};

struct ConcurrencyCase
{
    std::string name;
    std::int32_t requested;
    std::size_t atOnce;
};

class BulkConcurrencyTest : public BulkTemplateApplicatorTest,
                            public testing::WithParamInterface<ConcurrencyCase>
{
};

TEST_P(BulkConcurrencyTest, TalksToAtMostTheClampedNumberOfDevicesAtOnce)
{
    const auto targets = SlowDevices(20);
    const BulkTemplateApplicator bulk(CountingApply());
    ReportLog log;
    const BulkApplyResult result = Run(bulk.ApplyToMultipleAsync(DeviceNameTemplate(), targets, false,
                                                                 GetParam().requested, log.Receiver(), {}));

    EXPECT_EQ(peak_.load(), static_cast<int>(GetParam().atOnce));
    // The devices saw no more: the simulator's gauge counts a request until its answer is sent,
    // so the next request of the same apply may overlap the last by one.
    EXPECT_LE(simulator_.InFlight().Peak(), 2 * GetParam().atOnce);
    EXPECT_EQ(result.TotalDevices, 20);
    EXPECT_EQ(result.SuccessDevices, 20);
    EXPECT_EQ(result.Results.Size(), 20u);
    if (GetParam().atOnce == 1)
    {
        // One at a time: in list order.
        std::vector<std::string> listed;
        for (const auto& target : targets)
            listed.push_back(json::IpAddressText(target.Ip));
        EXPECT_EQ(log.Applying(), listed);
    }
}

INSTANTIATE_TEST_SUITE_P(Clamped, BulkConcurrencyTest,
                         testing::Values(ConcurrencyCase{"three", 3, 3}, ConcurrencyCase{"one", 1, 1},
                                         ConcurrencyCase{"zero", 0, 1}, ConcurrencyCase{"minus five", -5, 1},
                                         ConcurrencyCase{"fifty", 50, 10}),
                         orvik::test::NameMember());

TEST_F(BulkTemplateApplicatorTest, EveryTargetReportsTwiceAndTheFinalReportsCountOneToN)
{
    const auto targets = SlowDevices(6);
    ReportLog log;
    const BulkApplyResult result =
        Run(bulk_.ApplyToMultipleAsync(DeviceNameTemplate(), targets, false, 3, log.Receiver(), {}));

    std::map<std::string, std::vector<std::string>> byTarget;
    std::vector<std::int32_t> finals;
    for (const auto& report : log.Reports())
    {
        EXPECT_EQ(report.TotalDevices, 6);
        byTarget[report.CurrentDeviceIp].push_back(report.Status);
        if (report.Status != "applying")
            finals.push_back(report.CompletedDevices);
    }
    EXPECT_EQ(byTarget.size(), 6u);
    for (const auto& [address, statuses] : byTarget)
        EXPECT_THAT(statuses, ElementsAre("applying", "success")) << address;
    std::sort(finals.begin(), finals.end());
    EXPECT_THAT(finals, ElementsAre(1, 2, 3, 4, 5, 6));
    EXPECT_EQ(result.SuccessDevices, 6);
}

TEST_F(BulkTemplateApplicatorTest, AnEmptyTargetListReturnsZerosWithoutAReport)
{
    ReportLog log;
    const BulkApplyResult result =
        Run(bulk_.ApplyToMultipleAsync(DeviceNameTemplate(), {}, false, 5, log.Receiver(), {}));

    EXPECT_EQ(result, BulkApplyResult{});
    EXPECT_TRUE(log.Reports().empty());
}

TEST_F(BulkTemplateApplicatorTest, AThrowingApplyFailsOnlyItsOwnTarget)
{
    BulkTemplateApplicator bulk(
        [](boost::asio::ip::address ip, std::int32_t, auto, bool,
           runtime::CancellationToken) -> boost::asio::awaitable<TemplateApplyResult>
        {
            if (ip.to_string() == "127.0.0.2")
                throw runtime::FormatError("Bad value");
            co_return TemplateApplyResult{1, 0, 2, {}};
        });
    const BulkApplyResult result = Run(bulk.ApplyToMultipleAsync(
        DeviceNameTemplate(), {Target("127.0.0.1"), Target("127.0.0.2"), Target("127.0.0.3")}, false, 5,
        nullptr, {}));

    EXPECT_EQ(result.TotalDevices, 3);
    EXPECT_EQ(result.SuccessDevices, 2);
    EXPECT_EQ(result.FailedDevices, 1);
    ASSERT_NE(result.Results.Find("127.0.0.2"), nullptr);
    EXPECT_EQ(*result.Results.Find("127.0.0.2"),
              (TemplateApplyResult{0, 1, 0, {{"bulk", "exception", "Bad value"}}}));
    EXPECT_EQ(*result.Results.Find("127.0.0.3"), (TemplateApplyResult{1, 0, 2, {}}));
}

TEST_F(BulkTemplateApplicatorTest, ARepeatedAddressIsAppliedTwiceAndKeepsOneResult)
{
    std::atomic<int> applies{0};
    BulkTemplateApplicator bulk(
        [&applies](boost::asio::ip::address, std::int32_t, auto, bool,
                   runtime::CancellationToken) -> boost::asio::awaitable<TemplateApplyResult>
        {
            applies.fetch_add(1);
            co_return TemplateApplyResult{};
        });
    ReportLog log;
    const BulkApplyResult result = Run(bulk.ApplyToMultipleAsync(
        DeviceNameTemplate(), {Target("127.0.0.7"), Target("127.0.0.7")}, false, 5, log.Receiver(), {}));

    EXPECT_EQ(applies.load(), 2);
    EXPECT_EQ(result.TotalDevices, 2);
    EXPECT_EQ(result.SuccessDevices, 2);
    EXPECT_EQ(result.Results.Size(), 1u);
    EXPECT_EQ(log.Reports().size(), 4u);
}

TEST_F(BulkTemplateApplicatorTest, ACancellationEndsEveryTargetThenTheCallWithoutAResult)
{
    runtime::CancellationSource source;
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    BulkTemplateApplicator bulk(
        [&](boost::asio::ip::address, std::int32_t, auto, bool,
            runtime::CancellationToken token) -> boost::asio::awaitable<TemplateApplyResult>
        {
            // The second start cancels: one target is then running, one more may be, the rest wait.
            if (started.fetch_add(1) == 1)
                source.Cancel();
            try
            {
                co_await runtime::WaitForCancellationAsync(token);
            }
            catch (...)
            {
            }
            ended.fetch_add(1);
            token.ThrowIfCancellationRequested();
            co_return TemplateApplyResult{};
        });
    std::vector<DeviceTarget> targets;
    for (int i = 1; i <= 8; ++i)
        targets.push_back(Target("127.0.0." + std::to_string(i)));

    EXPECT_THROW(
        Run(bulk.ApplyToMultipleAsync(DeviceNameTemplate(), targets, false, 2, nullptr, source.Token())),
        runtime::OperationCanceledError);
    // Every apply that started has ended before the call did; the waiting targets never started.
    EXPECT_EQ(ended.load(), started.load());
    EXPECT_LE(started.load(), 2);
}

} // namespace
} // namespace orvik::templates

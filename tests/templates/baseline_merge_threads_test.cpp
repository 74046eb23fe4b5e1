// Baseline passes refreshing a registry record while other threads serialize it, as the pushes
// and the RPC methods do: run under ThreadSanitizer, any unguarded access is a report.
#include "templates/TemplateAutoDownloader.h"

#include "access/cache/TemplateRepository.h"
#include "records/models/QuorvexDevice.h"
#include "records/models/QuorvexDeviceJson.h"
#include "support/RuntimeTest.h"
#include "support/TempDir.h"
#include "templates/DeviceConfigFetcher.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvik::templates
{
namespace
{

// Every read reports another name and firmware version, so every pass changes the record.
class ChangingFetcher final : public IDeviceConfigFetcher
{
public:
    boost::asio::awaitable<std::optional<DeviceConfigSnapshot>> TryFetchAsync(const records::QuorvexDevice&,
                                                                              runtime::CancellationToken) override
    {
        const int n = reads_.fetch_add(1);
        DeviceConfigSnapshot snapshot;
        snapshot.Info.DeviceName = "Line " + std::to_string(n);
        snapshot.Info.FirmwareVersion = "8." + std::to_string(n);
        snapshot.Family = records::DeviceFamily::KR;
        co_return snapshot;
    }

private:
    std::atomic<int> reads_{0};
};

class BaselineMergeThreadsTest : public orvik::test::RuntimeTest
{
};

TEST_F(BaselineMergeThreadsTest, ManyPassesMergeIntoARecordWhileOtherThreadsSerializeIt)
{
    constexpr int Passes = 200;
    logging::LoggerFactory loggers;
    orvik::test::TempDir cache("orvik-merge-threads");
    auto keeper = std::make_shared<TemplateAutoDownloader>(
        std::make_shared<access::TemplateRepository>(loggers, cache.Path().string()),
        std::make_shared<ChangingFetcher>(), loggers);
    records::QuorvexDeviceSnapshot values;
    values.MacAddress = "00:1A:2B:3C:4D:5E";
    auto device = std::make_shared<records::QuorvexDevice>(values);
    std::atomic<int> refreshed{0};
    auto subscription = keeper->DeviceMetadataRefreshed().Subscribe(
        [&](BaselineSender, const DeviceMetadataRefreshedEventArgs& args)
        {
            EXPECT_FALSE(json::ToJson(*args.Device).empty());
            refreshed.fetch_add(1);
        });

    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
    {
        readers.emplace_back(
            [&]
            {
                while (!done.load())
                    EXPECT_FALSE(json::ToJson(*device).empty());
            });
    }
    std::vector<std::future<void>> passes;
    for (int n = 0; n < Passes; ++n)
        passes.push_back(boost::asio::co_spawn(runtime_.Executor(), keeper->RecheckDriftAsync(device, {}),
                                               boost::asio::use_future));
    for (auto& pass : passes)
        ASSERT_EQ(pass.wait_for(orvik::test::RunDeadline), std::future_status::ready);
    done.store(true);
    for (auto& reader : readers)
        reader.join();
    for (auto& pass : passes)
        pass.get();

    EXPECT_EQ(refreshed.load(), Passes);
    EXPECT_EQ(device->DeviceName(), "Line " + std::to_string(Passes - 1));
    Run(keeper->DisposeAsync());
}

} // namespace
} // namespace orvik::templates

// Baseline passes refreshing a registry record while other threads serialize it, as the pushes
// and the RPC methods do, and passes whose cache files are written on threads of their own: run
// under ThreadSanitizer, any unguarded access is a report.
#include "templates/TemplateAutoDownloader.h"

#include "access/cache/TemplateRepository.h"
#include "records/models/QuorvexDevice.h"
#include "records/models/QuorvexDeviceJson.h"
#include "service/runtime/BlockingPool.h"
#include "support/RuntimeTest.h"
#include "support/TempDir.h"
#include "templates/DeviceConfigFetcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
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

std::shared_ptr<records::QuorvexDevice> DeviceWithMac(const std::string& mac)
{
    records::QuorvexDeviceSnapshot values;
    values.MacAddress = mac;
    return std::make_shared<records::QuorvexDevice>(values);
}

// One thread for the I/O pool, so that a save held on it would hold up every other pass.
TEST(BaselineFileThreadsTest, ASaveWaitingForTheDiskHoldsUpNeitherTheIoThreadNorAnotherDevicesPass)
{
    using namespace std::chrono_literals;
    constexpr auto Deadline = 10s;
    const std::string held = "02:00:00:00:00:01";
    const std::string other = "02:00:00:00:00:02";
    runtime::IoRuntime io(1);
    io.Start();
    logging::LoggerFactory loggers;
    orvik::test::TempDir cache("orvik-file-threads");

    // The held device's save stops after its temporary file is synced, as on a slow disk, until
    // the test lets it go (or the deadline does, so that a failure ends instead of hanging).
    std::promise<void> reachedDisk;
    std::promise<void> letGo;
    const std::shared_future<void> released = letGo.get_future().share();
    access::CacheFileOptions options;
    options.BeforeReplace = [&](const std::filesystem::path& temporary)
    {
        if (temporary.filename().string().starts_with("02-00-00-00-00-01"))
        {
            reachedDisk.set_value();
            (void)released.wait_for(Deadline);
        }
    };
    auto repository = std::make_shared<access::TemplateRepository>(loggers, cache.Path().string(), options);
    auto keeper = std::make_shared<TemplateAutoDownloader>(repository, std::make_shared<ChangingFetcher>(), loggers,
                                                           &DateTimeOffset::UtcNow,
                                                           std::make_shared<runtime::BlockingPool>(2));
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> captured;
    auto subscription = keeper->BaselineCaptured().Subscribe(
        [&](BaselineSender, const BaselineCapturedEventArgs& args)
        {
            const bool stored = std::filesystem::exists(repository->PathFor(args.Mac));
            const std::lock_guard lock(mutex);
            captured.push_back(args.Mac + (stored ? " stored" : " not stored"));
            changed.notify_all();
        });
    // Lets the held save go and stops the I/O thread before anything they use is gone, also when
    // an assertion ends the test early.
    bool letGoGiven = false;
    struct LetGoAtEnd
    {
        std::promise<void>& letGo;
        bool& given;
        runtime::IoRuntime& io;
        ~LetGoAtEnd()
        {
            if (!given)
                letGo.set_value();
            io.Stop();
            io.Join();
        }
    } letGoAtEnd{letGo, letGoGiven, io};

    auto heldPass = boost::asio::co_spawn(io.Executor(), keeper->HandleDeviceDiscoveredAsync(DeviceWithMac(held), {}),
                                          boost::asio::use_future);
    ASSERT_EQ(reachedDisk.get_future().wait_for(Deadline), std::future_status::ready)
        << "the held device's save never reached the disk";
    auto otherPass = boost::asio::co_spawn(
        io.Executor(), keeper->HandleDeviceDiscoveredAsync(DeviceWithMac(other), {}), boost::asio::use_future);
    ASSERT_EQ(otherPass.wait_for(Deadline), std::future_status::ready)
        << "another device's pass waited behind a save held at the disk";
    otherPass.get();
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(captured, (std::vector<std::string>{other + " stored"}))
            << "a capture was announced before its save had ended";
    }
    EXPECT_EQ(heldPass.wait_for(0s), std::future_status::timeout) << "the held pass ended before its save";

    letGo.set_value();
    letGoGiven = true;
    ASSERT_EQ(heldPass.wait_for(Deadline), std::future_status::ready) << "the held pass did not end once let go";
    heldPass.get();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, Deadline, [&] { return captured.size() == 2; }));
        EXPECT_EQ(captured, (std::vector<std::string>{other + " stored", held + " stored"}));
    }
    orvik::test::RunWithDeadline(io, keeper->DisposeAsync());
}

} // namespace
} // namespace orvik::templates

// The baseline keeper with a scripted configuration read and a real cache directory: first
// capture, drift on later passes, the record merge, failures per entry point, one pass per device
// at a time, lock retirement, and the pulses' end at disposal.
#include "templates/TemplateAutoDownloader.h"

#include "access/cache/TemplateRepository.h"
#include "access/network/HttpResponse.h"
#include "records/models/QuorvexDevice.h"
#include "records/templates/TemplateCacheEntryJson.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"
#include "support/CapturingLogSink.h"
#include "support/RuntimeTest.h"
#include "support/TempDir.h"
#include "support/TestNames.h"
#include "templates/DeviceConfigFetcher.h"
#include "templates/TemplateFixtures.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace orvik::templates
{
namespace
{

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

constexpr std::string_view Mac = "00:1A:2B:3C:4D:5E";
constexpr std::string_view FileName = "00-1A-2B-3C-4D-5E.json";
constexpr std::chrono::seconds Deadline{10};

// Each reading one second after the last, so two captures never share a time.
std::atomic<int> clockTicks{0};
DateTimeOffset TickingClock()
{
    using namespace std::chrono;
    return DateTimeOffset(sys_days{year{2026} / 3 / 4} + hours{5} + seconds{clockTicks.fetch_add(1)});
}

DeviceConfigSnapshot SnapshotOf(const std::string& profile, records::DeviceFamily family)
{
    fixtures::ProfileRecords records = fixtures::RecordsOf(profile);
    return DeviceConfigSnapshot{std::move(records.Info), std::move(records.Ports), family, std::move(records.Lines)};
}

// A configuration read that answers what the test says, counts its calls and can be held until
// released (or until the caller's token ends it).
class ScriptedFetcher final : public IDeviceConfigFetcher
{
public:
    std::function<std::optional<DeviceConfigSnapshot>()> Answer;

    boost::asio::awaitable<std::optional<DeviceConfigSnapshot>> TryFetchAsync(const records::QuorvexDevice&,
                                                                              runtime::CancellationToken token) override
    {
        std::shared_ptr<runtime::AsyncSignal> gate;
        {
            const std::lock_guard lock(mutex_);
            ++calls_;
            gate = gate_;
        }
        changed_.notify_all();
        if (gate)
            co_await runtime::WithCancellationAsync(gate->WaitAsync(), token);
        co_return Answer();
    }

    void Hold()
    {
        const std::lock_guard lock(mutex_);
        gate_ = std::make_shared<runtime::AsyncSignal>();
    }

    void Release()
    {
        std::shared_ptr<runtime::AsyncSignal> gate;
        {
            const std::lock_guard lock(mutex_);
            gate = std::exchange(gate_, nullptr);
        }
        if (gate)
            gate->Set();
    }

    int Calls() const
    {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

    void WaitForCalls(int count) const
    {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, Deadline, [&] { return calls_ >= count; }))
            << "the configuration was read " << calls_ << " times, not " << count;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int calls_ = 0;
    std::shared_ptr<runtime::AsyncSignal> gate_;
};

class TemplateAutoDownloaderTest : public orvik::test::RuntimeTest
{
protected:
    TemplateAutoDownloaderTest()
    {
        loggers_.SetSink(sink_);
        fetcher_->Answer = [] { return SnapshotOf("kr-726", records::DeviceFamily::KR); };
        subscriptions_.push_back(keeper_->BaselineCaptured().Subscribe(
            [this](BaselineSender, const BaselineCapturedEventArgs& args)
            { Record("captured " + args.Mac + " " + FormatIso8601(args.CapturedAt)); }));
        subscriptions_.push_back(keeper_->DiffUpdated().Subscribe(
            [this](BaselineSender, const DiffUpdatedEventArgs& args)
            {
                std::string text = "diff " + args.Mac + " " + std::to_string(args.Drift.Differences.size());
                text += " " + (args.CapturedAt ? FormatIso8601(*args.CapturedAt) : std::string("none"));
                for (const DriftItem& item : args.Drift.Differences)
                    text += " " + std::string(item.Section) + "." + std::string(item.Key);
                Record(text);
            }));
        subscriptions_.push_back(keeper_->BaselineFailed().Subscribe(
            [this](BaselineSender, const BaselineFailedEventArgs& args) { Record("failed " + args.Reason); }));
        subscriptions_.push_back(keeper_->DeviceMetadataRefreshed().Subscribe(
            [this](BaselineSender, const DeviceMetadataRefreshedEventArgs& args)
            { Record("metadata " + args.Device->DeviceName().value_or("")); }));
    }

    ~TemplateAutoDownloaderTest() override { Run(keeper_->DisposeAsync()); }

    void Record(std::string event)
    {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    Texts Events()
    {
        const std::lock_guard lock(mutex_);
        return events_;
    }

    Texts TakeEvents()
    {
        const std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

    void WaitForEvents(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, Deadline, [&] { return events_.size() >= count; }))
            << "only " << events_.size() << " events";
    }

    std::vector<std::int32_t> LoggedIds() const
    {
        std::vector<std::int32_t> ids;
        for (const logging::LogEntry& entry : sink_->Entries())
        {
            if (entry.EventId >= 1210 && entry.EventId <= 1217)
                ids.push_back(entry.EventId);
        }
        return ids;
    }

    std::string FileText() const
    {
        std::ifstream in(cache_.Path() / FileName, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::shared_ptr<records::QuorvexDevice> device_ = [] {
        records::QuorvexDeviceSnapshot values;
        values.MacAddress = std::string(Mac);
        values.Family = records::DeviceFamily::KR;
        values.DeviceName = "Old name";
        values.LastSeen = fixtures::FixedNow();
        return std::make_shared<records::QuorvexDevice>(std::move(values));
    }();

    std::shared_ptr<orvik::test::CapturingLogSink> sink_ = std::make_shared<orvik::test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
    orvik::test::TempDir cache_{"orvik-baselines"};
    std::shared_ptr<access::TemplateRepository> repository_ =
        std::make_shared<access::TemplateRepository>(loggers_, cache_.Path().string());
    std::shared_ptr<ScriptedFetcher> fetcher_ = std::make_shared<ScriptedFetcher>();
    std::shared_ptr<TemplateAutoDownloader> keeper_ =
        std::make_shared<TemplateAutoDownloader>(repository_, fetcher_, loggers_, &TickingClock);
    std::vector<runtime::Subscription> subscriptions_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Texts events_;
};

// ---- capture, drift, merge ------------------------------------------------------------------

TEST_F(TemplateAutoDownloaderTest, TheFirstReadCapturesABaselineAndLaterReadsReportDriftAgainstIt)
{
    Run(keeper_->HandleDeviceDiscoveredAsync(device_, {}));
    const Texts first = TakeEvents();
    ASSERT_EQ(first.size(), 2u) << testing::PrintToString(first);
    EXPECT_EQ(first[0].rfind("metadata ", 0), 0u) << "the record takes the page's name before the capture";
    EXPECT_EQ(first[1].rfind("captured 00:1A:2B:3C:4D:5E ", 0), 0u);
    const std::string capturedAt = first[1].substr(first[1].rfind(' ') + 1);

    const boost::json::value file = boost::json::parse(FileText());
    EXPECT_EQ(file.at("mac").as_string(), Mac) << "the file keeps the record's MAC text";
    for (const char* section : {"identity", "network", "device", "io"})
        EXPECT_FALSE(file.at("template").at(section).is_null()) << section;
    EXPECT_TRUE(file.at("template").as_object().if_contains("security") == nullptr ||
                file.at("template").at("security").is_null())
        << "a baseline never has a security section";

    Run(keeper_->HandleDeviceDiscoveredAsync(device_, {}));
    EXPECT_EQ(TakeEvents(), (Texts{"diff 00:1A:2B:3C:4D:5E 0 " + capturedAt}));

    auto renamed = [] {
        DeviceConfigSnapshot snapshot = SnapshotOf("kr-726", records::DeviceFamily::KR);
        snapshot.Info.DeviceName = "New name";
        return snapshot;
    };
    fetcher_->Answer = renamed;
    Run(keeper_->RecheckDriftAsync(device_, {}));
    const Texts third = TakeEvents();
    ASSERT_EQ(third.size(), 2u) << testing::PrintToString(third);
    EXPECT_EQ(third[0], "metadata New name") << "the metadata push precedes the drift of the same pass";
    EXPECT_EQ(third[1].rfind("diff 00:1A:2B:3C:4D:5E 1 " + capturedAt, 0), 0u) << third[1];
    EXPECT_EQ(device_->DeviceName(), "New name");
    EXPECT_EQ(LoggedIds(), (std::vector<std::int32_t>{1211, 1212, 1212}));
}

TEST_F(TemplateAutoDownloaderTest, AReadThatChangesNothingRaisesNoMetadataAndAnUnknownClassKeepsTheKnownOne)
{
    DeviceConfigSnapshot snapshot = SnapshotOf("kr-726", records::DeviceFamily::KR);
    EXPECT_TRUE(TemplateAutoDownloader::MergeSnapshotIntoDevice(*device_, snapshot.Info));
    EXPECT_FALSE(TemplateAutoDownloader::MergeSnapshotIntoDevice(*device_, snapshot.Info)) << "all equal";

    device_->SetMcuClass(records::McuClass::Tiva);
    snapshot.Info.McuClass = records::McuClass::Unknown;
    snapshot.Info.DeviceName.reset();
    snapshot.Info.McuMetadata.reset();
    EXPECT_FALSE(TemplateAutoDownloader::MergeSnapshotIntoDevice(*device_, snapshot.Info));
    EXPECT_EQ(device_->McuClass(), records::McuClass::Tiva);
    EXPECT_TRUE(device_->DeviceName().has_value()) << "a missing value never clears the record";
}

TEST_F(TemplateAutoDownloaderTest, AFamilyWithoutBaselinesGetsAnEmptyDriftAndNoFileNoMerge)
{
    for (const auto& [profile, family] : {std::pair{"qx-360", records::DeviceFamily::QX},
                                          std::pair{"nx-2640", records::DeviceFamily::NX}})
    {
        fetcher_->Answer = [profile, family] { return SnapshotOf(profile, family); };
        Run(keeper_->HandleDeviceDiscoveredAsync(device_, {}));
        EXPECT_EQ(TakeEvents(), (Texts{"diff 00:1A:2B:3C:4D:5E 0 none"})) << profile;
    }
    EXPECT_FALSE(std::filesystem::exists(cache_.Path() / FileName));
    EXPECT_EQ(device_->DeviceName(), "Old name");
    EXPECT_EQ(LoggedIds(), (std::vector<std::int32_t>{1216, 1212, 1216, 1212}));
}

TEST_F(TemplateAutoDownloaderTest, AStoredEntryWithoutTemplateOrMacIsCapturedOver)
{
    for (const char* text : {R"({"mac":"00:1A:2B:3C:4D:5E","template":null,"capturedAt":"2020-01-01T00:00:00+00:00"})",
                             R"({"mac":null,"template":{"version":1},"capturedAt":"2020-01-01T00:00:00+00:00"})"})
    {
        std::ofstream(cache_.Path() / FileName) << text;
        Run(keeper_->HandleDeviceDiscoveredAsync(device_, {}));
        const Texts events = TakeEvents();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().rfind("captured ", 0), 0u) << text;
    }
}

// ---- failures -------------------------------------------------------------------------------

enum class EntryPoint
{
    Pulse,
    Recheck,
    Refresh
};

struct FailureCase
{
    std::string name;
    EntryPoint entry;
    std::function<void()> fail;
    std::int32_t loggedId;
    Texts events;
};

class ReadFailures : public TemplateAutoDownloaderTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(ReadFailures, AreLoggedAndRaisedAsTheirKindAndEntryPointSay)
{
    const FailureCase& c = GetParam();
    fetcher_->Answer = [fail = c.fail]() -> std::optional<DeviceConfigSnapshot>
    {
        fail();
        return std::nullopt;
    };
    switch (c.entry)
    {
    case EntryPoint::Pulse:
        Run(keeper_->HandleDeviceDiscoveredAsync(device_, {}));
        break;
    case EntryPoint::Recheck:
        Run(keeper_->RecheckDriftAsync(device_, {}));
        break;
    case EntryPoint::Refresh:
        EXPECT_EQ(Run(keeper_->RefreshBaselineAsync(device_, {})), std::nullopt);
        break;
    }
    EXPECT_EQ(LoggedIds(), (std::vector<std::int32_t>{c.loggedId}));
    EXPECT_EQ(Events(), c.events);
}

void ThrowTimeout()
{
    throw runtime::TimeoutError();
}
void ThrowSocket()
{
    throw boost::system::system_error(boost::asio::error::connection_reset);
}
void ThrowHttp()
{
    throw access::HttpRequestError("Connection refused");
}
void ThrowOther()
{
    throw std::logic_error("Parser fault");
}
void GiveNothing()
{
}

const std::string TimeoutText = "Transient fetch error during manual refresh: The operation has timed out.";

INSTANTIATE_TEST_SUITE_P(
    TemplateAutoDownloader, ReadFailures,
    ::testing::Values(
        FailureCase{"a time-out on a pulse is transient and raises nothing", EntryPoint::Pulse, ThrowTimeout, 1213, {}},
        FailureCase{"a socket error on a re-check is transient and raises nothing", EntryPoint::Recheck, ThrowSocket,
                    1213, {}},
        FailureCase{"a time-out on a refresh raises the transient reason", EntryPoint::Refresh, ThrowTimeout, 1213,
                    {"failed " + TimeoutText}},
        FailureCase{"a failed HTTP request on a refresh raises its message", EntryPoint::Refresh, ThrowHttp, 1213,
                    {"failed Transient fetch error during manual refresh: Connection refused"}},
        FailureCase{"another error on a pulse raises its message", EntryPoint::Pulse, ThrowOther, 1214,
                    {"failed Parser fault"}},
        FailureCase{"another error on a re-check raises its message", EntryPoint::Recheck, ThrowOther, 1214,
                    {"failed Parser fault"}},
        FailureCase{"no configuration on a pulse raises nothing", EntryPoint::Pulse, GiveNothing, 1215, {}},
        FailureCase{"no configuration on a re-check raises nothing", EntryPoint::Recheck, GiveNothing, 1215, {}},
        FailureCase{"no configuration on a refresh raises its reason", EntryPoint::Refresh, GiveNothing, 1215,
                    {"failed Device returned no configuration."}}),
    orvik::test::NameMember{});

TEST_F(TemplateAutoDownloaderTest, ARefreshThatReadsNothingKeepsTheOldBaselineByteForByte)
{
    Run(keeper_->HandleDeviceDiscoveredAsync(device_, {}));
    const std::string before = FileText();
    TakeEvents();

    fetcher_->Answer = [] { return std::optional<DeviceConfigSnapshot>(); };
    EXPECT_EQ(Run(keeper_->RefreshBaselineAsync(device_, {})), std::nullopt);
    EXPECT_EQ(TakeEvents(), (Texts{"failed Device returned no configuration."}));
    EXPECT_EQ(FileText(), before);

    fetcher_->Answer = [] { return SnapshotOf("kr-726", records::DeviceFamily::KR); };
    const std::optional<DateTimeOffset> renewed = Run(keeper_->RefreshBaselineAsync(device_, {}));
    ASSERT_TRUE(renewed.has_value());
    EXPECT_NE(FileText(), before);
    const std::optional<records::TemplateCacheEntry> stored = repository_->LoadEntry(Mac);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->CapturedAt, *renewed);
    EXPECT_EQ(TakeEvents(), (Texts{"captured 00:1A:2B:3C:4D:5E " + FormatIso8601(*renewed)}));
}

TEST_F(TemplateAutoDownloaderTest, EveryEntryPointRefusesAMalformedOrMissingMac)
{
    device_->SetMacAddress(std::nullopt);
    Run(keeper_->HandleDeviceDiscoveredAsync(device_, {}));
    EXPECT_EQ(fetcher_->Calls(), 0);
    EXPECT_TRUE(sink_->Entries().empty()) << "a pulse without a MAC logs nothing";
    try
    {
        Run(keeper_->RecheckDriftAsync(device_, {}));
        ADD_FAILURE() << "no error";
    }
    catch (const runtime::ArgumentError& error)
    {
        EXPECT_STREQ(error.what(), "Device must have a MAC address.");
    }
    EXPECT_THROW(Run(keeper_->RefreshBaselineAsync(device_, {})), runtime::ArgumentError);
    device_->SetMacAddress("not a mac");
    EXPECT_THROW(Run(keeper_->RecheckDriftAsync(device_, {})), runtime::ArgumentError);
    EXPECT_EQ(fetcher_->Calls(), 0);
    EXPECT_EQ(keeper_->LockCount(), 0u);
}

TEST_F(TemplateAutoDownloaderTest, APulseThatFailsAfterTheReadIsLoggedWithItsMac)
{
    // A directory where the file must go: the save cannot rename over it.
    std::filesystem::create_directory(cache_.Path() / FileName);
    keeper_->StartPulse(runtime_.Executor(), device_);
    fetcher_->WaitForCalls(1);
    Run(keeper_->DisposeAsync());

    bool logged = false;
    for (const logging::LogEntry& entry : sink_->Entries())
    {
        if (entry.Level == logging::LogLevel::Warning && entry.Message.find(std::string(Mac)) != std::string::npos &&
            entry.Exception)
            logged = true;
    }
    EXPECT_TRUE(logged);
    for (const std::string& event : Events())
        EXPECT_EQ(event.rfind("captured", 0), std::string::npos) << "nothing was captured";
}

// ---- one pass per device --------------------------------------------------------------------

TEST_F(TemplateAutoDownloaderTest, PulsesDuringAPassAreDroppedWhileAManualCheckWaitsItsTurn)
{
    fetcher_->Hold();
    keeper_->StartPulse(runtime_.Executor(), device_);
    fetcher_->WaitForCalls(1);
    for (int n = 0; n < 50; ++n)
        Run(keeper_->HandleDeviceDiscoveredAsync(device_, {}));
    EXPECT_EQ(fetcher_->Calls(), 1) << "a storm of pulses adds no read while the pass runs";
    const std::vector<std::int32_t> ids = LoggedIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1210), 50);

    auto recheck = boost::asio::co_spawn(runtime_.Executor(), keeper_->RecheckDriftAsync(device_, {}),
                                         boost::asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + Deadline;
    while (keeper_->WaitingPasses() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(keeper_->WaitingPasses(), 1u) << "the check waits for the running pass";
    EXPECT_EQ(fetcher_->Calls(), 1);
    fetcher_->Release();
    ASSERT_EQ(recheck.wait_for(Deadline), std::future_status::ready);
    recheck.get();
    EXPECT_EQ(fetcher_->Calls(), 2);
    const Texts events = Events();
    ASSERT_EQ(events.size(), 3u) << testing::PrintToString(events);
    EXPECT_EQ(events[1].rfind("captured", 0), 0u);
    EXPECT_EQ(events[2].rfind("diff", 0), 0u);
}

TEST_F(TemplateAutoDownloaderTest, RemovingADeviceRetiresItsLockOnceAndLetsTheHolderAndWaitersFinish)
{
    keeper_->OnDeviceRemoved(std::string_view(Mac));
    keeper_->OnDeviceRemoved(std::nullopt);
    EXPECT_TRUE(LoggedIds().empty()) << "a MAC never seen has no lock";

    fetcher_->Hold();
    keeper_->StartPulse(runtime_.Executor(), device_);
    fetcher_->WaitForCalls(1);
    auto waiter = boost::asio::co_spawn(runtime_.Executor(), keeper_->RecheckDriftAsync(device_, {}),
                                        boost::asio::use_future);
    // Retired only once the check waits on the lock: a check that came later would make a new one.
    const auto deadline = std::chrono::steady_clock::now() + Deadline;
    while (keeper_->WaitingPasses() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(keeper_->WaitingPasses(), 1u) << "the check never waited for the lock";
    keeper_->OnDeviceRemoved("00-1a-2b-3c-4d-5e");
    keeper_->OnDeviceRemoved("00-1a-2b-3c-4d-5e");
    EXPECT_EQ(LoggedIds(), (std::vector<std::int32_t>{1217}));
    EXPECT_EQ(keeper_->LockCount(), 0u);

    fetcher_->Release();
    ASSERT_EQ(waiter.wait_for(Deadline), std::future_status::ready) << "the waiter still gets the retired lock";
    waiter.get();
    EXPECT_EQ(fetcher_->Calls(), 2);
    Run(keeper_->HandleDeviceDiscoveredAsync(device_, {}));
    EXPECT_EQ(fetcher_->Calls(), 3) << "the next pass makes a new lock";
}

TEST_F(TemplateAutoDownloaderTest, DisposalEndsAPulseHeldInItsReadAsTransientWithoutAnEvent)
{
    fetcher_->Hold();
    keeper_->StartPulse(runtime_.Executor(), device_);
    fetcher_->WaitForCalls(1);
    Run(keeper_->DisposeAsync());
    EXPECT_EQ(LoggedIds(), (std::vector<std::int32_t>{1213}));
    EXPECT_TRUE(Events().empty());
    keeper_->StartPulse(runtime_.Executor(), device_);
    EXPECT_EQ(fetcher_->Calls(), 1) << "no pulse starts after disposal";
}

// ---- the stored list ------------------------------------------------------------------------

TEST_F(TemplateAutoDownloaderTest, TheListSkipsStrayAndCorruptFilesAndLogsThem)
{
    Run(keeper_->HandleDeviceDiscoveredAsync(device_, {}));
    std::ofstream(cache_.Path() / "notes.json") << "{}";
    std::ofstream(cache_.Path() / "11-22-33-44-55-66.json") << "{ not json";
    sink_->Clear();

    const std::vector<records::TemplateCacheEntry> entries = keeper_->ListCachedEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Mac, std::string(Mac));
    EXPECT_EQ(orvik::test::MessagesAt(sink_->Entries(), logging::LogLevel::Warning).size(), 2u);
}

} // namespace
} // namespace orvik::templates

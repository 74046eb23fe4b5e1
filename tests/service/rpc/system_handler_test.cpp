// The "system." methods and the live log stream, with a real file logger in a temporary
// directory and a broadcaster that records what it is handed.

#include "service/rpc/SystemHandler.h"

#include "service/json/JsonWriter.h"
#include "service/logging/FileLoggerProvider.h"
#include "service/logstream/LogStream.h"
#include "service/runtime/IoRuntime.h"

#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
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

#include "support/TempDir.h"
#include "support/TestNames.h"

namespace {

using orvik::test::TempDir;

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using orvik::logging::FileLoggerProvider;
using orvik::logging::LogEntry;
using orvik::logging::LogLevel;
using orvik::service::LogStream;
using orvik::service::LogStreamOptions;
using orvik::service::LogStreamQueue;
using orvik::service::MethodTable;
using orvik::service::StreamMessage;
using orvik::service::SystemHandler;

constexpr auto WaitLimit = 10s;

LogEntry MakeEntry(LogLevel level, std::string category, std::string message)
{
    LogEntry entry;
    entry.Timestamp = std::chrono::system_clock::now();
    entry.Level = level;
    entry.Category = std::move(category);
    entry.Message = std::move(message);
    return entry;
}

std::vector<std::string> EntryMessages(const json::value& payload)
{
    std::vector<std::string> messages;
    for (const json::value& entry : payload.as_array())
        messages.emplace_back(entry.at("message").as_string());
    return messages;
}

// --- level parameter ---------------------------------------------------------------------------

struct LevelCase
{
    const char* params; // null: no parameters at all
    LogLevel expected;
};

class ParseLogLevelTest : public ::testing::TestWithParam<LevelCase>
{
};

TEST_P(ParseLogLevelTest, ReadsNamesAndDecimalTextAndFallsBackToInformation)
{
    std::optional<json::value> params;
    if (GetParam().params != nullptr)
        params = json::parse(GetParam().params);
    const auto level = orvik::service::ReadParams<orvik::service::LogStreamStartParams>(params).Level;
    EXPECT_EQ(SystemHandler::ParseLogLevel(level), GetParam().expected) << (GetParam().params ? GetParam().params : "none");
}

INSTANTIATE_TEST_SUITE_P(
    Levels, ParseLogLevelTest,
    ::testing::Values(LevelCase{R"({"level":"Trace"})", LogLevel::Trace},
                      LevelCase{R"({"level":"debug"})", LogLevel::Debug},
                      LevelCase{R"({"level":"INFORMATION"})", LogLevel::Information},
                      LevelCase{R"({"level":"warning"})", LogLevel::Warning},
                      LevelCase{R"({"level":"eRRoR"})", LogLevel::Error},
                      LevelCase{R"({"level":"Critical"})", LogLevel::Critical},
                      LevelCase{R"({"level":"none"})", LogLevel::None},
                      LevelCase{R"({"level":"1"})", LogLevel::Debug},
                      LevelCase{R"({"level":"+4"})", LogLevel::Error},
                      LevelCase{R"({"level":"-0"})", LogLevel::Trace},
                      // Out of range: below Trace streams everything, above None nothing.
                      LevelCase{R"({"level":"-7"})", LogLevel::Trace},
                      LevelCase{R"({"level":"99"})", LogLevel::None},
                      LevelCase{R"({"level":"99999999999"})", LogLevel::Information},
                      LevelCase{R"({"level":1})", LogLevel::Information},
                      LevelCase{R"({"level":"Info"})", LogLevel::Information},
                      LevelCase{R"({"level":" Debug"})", LogLevel::Information},
                      LevelCase{R"({"level":"1.0"})", LogLevel::Information},
                      LevelCase{R"({"level":"-"})", LogLevel::Information},
                      LevelCase{R"({"level":""})", LogLevel::Information},
                      LevelCase{R"({"level":null})", LogLevel::Information},
                      LevelCase{R"({"level":["Debug"]})", LogLevel::Information},
                      LevelCase{R"({"Level":"Debug"})", LogLevel::Information},
                      LevelCase{R"(["Debug"])", LogLevel::Information},
                      LevelCase{R"("Debug")", LogLevel::Information},
                      LevelCase{R"({})", LogLevel::Information},
                      LevelCase{nullptr, LogLevel::Information}),
    [](const auto& info) {
        return orvik::test::CaseName(info.param.params ? info.param.params : "no params") + "_row" +
               std::to_string(info.index);
    });

// --- the queue and the flush -------------------------------------------------------------------

TEST(LogStreamQueue, WhenFullDropsTheOldestAndCountsThem)
{
    LogStreamQueue queue(3);
    for (int i = 1; i <= 5; ++i)
        queue.Push(MakeEntry(LogLevel::Information, "Quorvex.Orvik.Discovery", std::to_string(i)));

    EXPECT_EQ(queue.Size(), 3u);
    EXPECT_EQ(queue.DroppedCount(), 2u);
    const std::vector<LogEntry> batch = queue.TakeBatch(10);
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].Message, "3");
    EXPECT_EQ(batch[2].Message, "5");
    EXPECT_EQ(LogStreamOptions{}.QueueCapacity, 10'000u);
}

TEST(FlushLogBuffer, SendsAtMostOneHundredEntriesPerTickInOrder)
{
    LogStreamQueue queue(LogStreamOptions::DefaultQueueCapacity);
    for (int i = 0; i < 250; ++i)
        queue.Push(MakeEntry(LogLevel::Information, "Quorvex.Orvik.Discovery", std::to_string(i)));

    std::vector<StreamMessage> sent;
    const auto send = [&sent](StreamMessage message) { sent.push_back(std::move(message)); };
    for (int tick = 0; tick < 4; ++tick)
        SystemHandler::FlushLogBuffer(queue, send);

    ASSERT_EQ(sent.size(), 3u) << "an empty queue sends nothing";
    std::vector<std::string> all;
    std::vector<std::size_t> sizes;
    for (const StreamMessage& message : sent)
    {
        EXPECT_EQ(message.Type, "log.entries");
        sizes.push_back(message.Payload.as_array().size());
        for (std::string& text : EntryMessages(message.Payload))
            all.push_back(std::move(text));
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    ASSERT_EQ(all.size(), 250u);
    for (int i = 0; i < 250; ++i)
        EXPECT_EQ(all[i], std::to_string(i));
}

TEST(FlushLogBuffer, WritesEachEntryWithItsMembersInOrder)
{
    LogEntry entry = MakeEntry(LogLevel::Warning, "Quorvex.Orvik.Comms.Cgi", "Timed out \"here\"");
    entry.Timestamp = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + 5h + 6min + 7s + 89ms + 999us;
    EXPECT_EQ(json::serialize(SystemHandler::FormatLogEntry(entry)),
              R"({"timestamp":"2025-03-04T05:06:07.089Z","level":"Warning","category":"Comms.Cgi",)"
              R"("message":"Timed out \"here\""})");

    entry.Level = LogLevel::Information;
    entry.Category = "Quorvex.Orvik";
    const json::object general = SystemHandler::FormatLogEntry(entry);
    EXPECT_EQ(general.at("level"), "Information");
    EXPECT_EQ(general.at("category"), "General");
}

// --- the running stream ------------------------------------------------------------------------

// Records every message handed to it, from any thread.
class RecordingBroadcaster
{
public:
    orvik::service::StreamBroadcaster Function()
    {
        return [this](StreamMessage message) -> boost::asio::awaitable<void> {
            {
                const std::lock_guard lock(mutex_);
                messages_.push_back(std::move(message));
            }
            changed_.notify_all();
            co_return;
        };
    }

    // Every streamed message text so far, once at least `count` have arrived (or the time is up).
    std::vector<std::string> WaitForEntries(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, WaitLimit, [&] { return EntryCountLocked() >= count; });
        std::vector<std::string> all;
        for (const StreamMessage& message : messages_)
        {
            for (std::string& text : EntryMessages(message.Payload))
                all.push_back(std::move(text));
        }
        return all;
    }

    std::vector<StreamMessage> Messages() const
    {
        const std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::size_t EntryCountLocked() const
    {
        std::size_t count = 0;
        for (const StreamMessage& message : messages_)
            count += message.Payload.as_array().size();
        return count;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<StreamMessage> messages_;
};

class LogStreamTest : public ::testing::Test
{
protected:
    void SetUp() override { runtime_.Start(); }

    void TearDown() override
    {
        for (const auto& stream : streams_)
            orvik::runtime::RunSync(runtime_, stream->StopAsync());
        streams_.clear();
        runtime_.Stop();
        runtime_.Join();
    }

    std::shared_ptr<LogStream> MakeStream(std::chrono::milliseconds period)
    {
        LogStreamOptions options;
        options.FlushPeriod = period;
        auto stream = std::make_shared<LogStream>(runtime_.Executor(), fileLogger_, broadcaster_.Function(), options);
        streams_.push_back(stream);
        return stream;
    }

    // Waits until the stream has run `count` flush ticks in all.
    static void WaitForTicks(const LogStream& stream, std::uint64_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
        while (stream.TickCount() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_GE(stream.TickCount(), count);
    }

    static json::object Call(const MethodTable& methods, const std::string& method, std::optional<json::value> params,
                             orvik::runtime::IoRuntime& runtime)
    {
        const orvik::service::RpcHandler* handler = methods.Find(method);
        if (handler == nullptr)
            throw std::runtime_error("no handler for " + method);
        auto result = orvik::runtime::RunSync(runtime, (*handler)(std::move(params), orvik::runtime::CancellationToken{}));
        return result.value().as_object();
    }

    TempDir dir_;
    std::shared_ptr<FileLoggerProvider> fileLogger_ = std::make_shared<FileLoggerProvider>(dir_.Path().string(), "qx-orvik", 7);
    orvik::runtime::IoRuntime runtime_{2};
    RecordingBroadcaster broadcaster_;
    std::vector<std::shared_ptr<LogStream>> streams_;
};

TEST_F(LogStreamTest, StreamsMainEntriesFromTheLevelUpAndNeverTheRpcCategory)
{
    const auto stream = MakeStream(2ms);
    MethodTable methods;
    orvik::runtime::CancellationSource serviceCancellation;
    SystemHandler system(serviceCancellation, stream);
    orvik::service::RpcBinder binder(methods);
    system.Register(binder);

    EXPECT_EQ(json::serialize(Call(methods, "system.logStream.start", json::parse(R"({"level":"warning"})"), runtime_)),
              R"({"ok":true})");
    EXPECT_EQ(fileLogger_->StreamMinimumLevel(), LogLevel::Warning);

    fileLogger_->WriteEntry(MakeEntry(LogLevel::Information, "Quorvex.Orvik.Discovery", "info"));
    fileLogger_->WriteEntry(MakeEntry(LogLevel::Critical, "Quorvex.Orvik.Rpc", "rpc critical"));
    fileLogger_->WriteEntry(MakeEntry(LogLevel::Error, "Quorvex.Orvik.Rpc.Transport", "rpc sub-category"));
    fileLogger_->WriteEntry(MakeEntry(LogLevel::Warning, "Quorvex.Orvik.Discovery", "login pass=s3cret&x=1"));
    fileLogger_->WriteEntry(MakeEntry(LogLevel::Error, "Quorvex.Orvik.Upgrade", "error"));
    EXPECT_EQ(broadcaster_.WaitForEntries(2), (std::vector<std::string>{"login pass=***&x=1", "error"}));

    // Restarted from Debug up; entries below the level, and the RPC category at any level,
    // never reach the stream.
    Call(methods, "system.logStream.start", json::parse(R"({"level":"1"})"), runtime_);
    fileLogger_->WriteEntry(MakeEntry(LogLevel::Debug, "Quorvex.Orvik.Rpc", "rpc debug"));
    fileLogger_->WriteEntry(MakeEntry(LogLevel::Debug, "Quorvex.Orvik.Comms", "debug"));
    const std::vector<std::string> all = broadcaster_.WaitForEntries(3);
    EXPECT_EQ(all, (std::vector<std::string>{"login pass=***&x=1", "error", "debug"}));

    for (const StreamMessage& message : broadcaster_.Messages())
    {
        EXPECT_EQ(message.Type, "log.entries");
        for (const json::value& entry : message.Payload.as_array())
            EXPECT_NE(entry.at("category"), "Rpc");
    }

    EXPECT_EQ(json::serialize(Call(methods, "system.logStream.stop", std::nullopt, runtime_)), R"({"ok":true})");
    EXPECT_EQ(fileLogger_->LogStreamCallback(), nullptr);
    EXPECT_FALSE(stream->IsRunning());
}

TEST_F(LogStreamTest, EntriesLoggedWhileTicksRunArriveInOrderNoneLost)
{
    const auto stream = MakeStream(1ms);
    stream->Start(LogLevel::Debug);
    for (int i = 0; i < 250; ++i)
        fileLogger_->WriteEntry(MakeEntry(LogLevel::Information, "Quorvex.Orvik.Discovery", std::to_string(i)));

    const std::vector<std::string> all = broadcaster_.WaitForEntries(250);
    ASSERT_EQ(all.size(), 250u);
    for (int i = 0; i < 250; ++i)
        EXPECT_EQ(all[i], std::to_string(i));
    for (const StreamMessage& message : broadcaster_.Messages())
        EXPECT_LE(message.Payload.as_array().size(), LogStreamOptions::MaxBatchSize);
}

TEST_F(LogStreamTest, StoppingOrRestartingAbandonsQueuedEntries)
{
    // One tick at once, the next one an hour away: whatever is logged after the first tick
    // stays queued.
    const auto stream = MakeStream(std::chrono::hours(1));
    stream->Start(LogLevel::Information);
    WaitForTicks(*stream, 1);
    fileLogger_->WriteEntry(MakeEntry(LogLevel::Information, "Quorvex.Orvik.Discovery", "before restart"));
    const auto firstQueue = stream->Queue();
    EXPECT_EQ(firstQueue->Size(), 1u);

    // A second start: new queue, new timer whose first tick again comes at once.
    stream->Start(LogLevel::Information);
    WaitForTicks(*stream, 2);
    EXPECT_NE(stream->Queue(), firstQueue);
    fileLogger_->WriteEntry(MakeEntry(LogLevel::Information, "Quorvex.Orvik.Discovery", "before stop"));
    EXPECT_EQ(stream->Queue()->Size(), 1u);
    EXPECT_EQ(firstQueue->Size(), 1u) << "the abandoned queue gets nothing new";

    // Stop, then start again: the entry queued at the stop is never sent.
    stream->Stop();
    EXPECT_EQ(stream->Queue(), nullptr);
    fileLogger_->WriteEntry(MakeEntry(LogLevel::Information, "Quorvex.Orvik.Discovery", "while stopped"));
    stream->Start(LogLevel::Information);
    WaitForTicks(*stream, 3);
    orvik::runtime::RunSync(runtime_, stream->StopAsync());
    EXPECT_TRUE(broadcaster_.Messages().empty());
}

TEST_F(LogStreamTest, StreamsIntoABoundedQueue)
{
    const auto stream = MakeStream(std::chrono::hours(1));
    stream->Start(LogLevel::Information);
    EXPECT_EQ(stream->Queue()->Capacity(), LogStreamOptions::DefaultQueueCapacity);
}

TEST(SystemHandlerLogStream, WithoutAStreamStartIsRefusedAndStopAnswersOk)
{
    orvik::runtime::IoRuntime runtime(1);
    runtime.Start();
    MethodTable methods;
    orvik::runtime::CancellationSource serviceCancellation;
    SystemHandler system(serviceCancellation);
    orvik::service::RpcBinder binder(methods);
    system.Register(binder);

    const auto call = [&](const std::string& method, std::optional<json::value> params) {
        auto result = orvik::runtime::RunSync(
            runtime, (*methods.Find(method))(std::move(params), orvik::runtime::CancellationToken{}));
        return json::serialize(result.value());
    };
    EXPECT_EQ(call("system.logStream.start", json::parse(R"({"level":"Debug"})")),
              R"({"ok":false,"reason":"logging not configured"})");
    EXPECT_EQ(call("system.logStream.stop", std::nullopt), R"({"ok":true})");
    EXPECT_EQ(call("system.logStream.stop", json::parse("[1]")), R"({"ok":true})");
    EXPECT_EQ(call("system.ping", json::parse(R"({"x":1})")), R"({"pong":true})");
    // Without a network provider the list is empty.
    EXPECT_EQ(call("system.networkInterfaces", std::nullopt), "[]");
    EXPECT_EQ(methods.Size(), 7u);
    runtime.Stop();
    runtime.Join();
}

TEST(SystemHandlerSnapshot, HasItsMembersInOrderWithTheListsItsSourcesGive)
{
    orvik::runtime::CancellationSource serviceCancellation;
    orvik::service::SystemSources sources;
    sources.NetworkInterfaces = [] { return json::array{json::object{{"name", "lo"}}}; };
    sources.DiscoveredDevices = [] { return json::array{json::object{{"model", nullptr}}}; };
    const SystemHandler system(serviceCancellation, nullptr, sources);
    const json::object snapshot = system.DiagnosticSnapshot();

    std::vector<std::string> members;
    for (const auto& member : snapshot)
        members.emplace_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string>{"timestamp", "tandleVersion", "platform", "arch", "runtime",
                                                 "elevatedMode", "networkInterfaces", "discoveredDevices"}));
    EXPECT_EQ(snapshot.at("tandleVersion").as_string(), SystemHandler::GetVersion());
    EXPECT_EQ(snapshot.at("networkInterfaces"), sources.NetworkInterfaces());
    EXPECT_EQ(snapshot.at("discoveredDevices"), sources.DiscoveredDevices());
    EXPECT_EQ(snapshot.at("elevatedMode").as_bool(), ::geteuid() == 0);
    utsname host{};
    ASSERT_EQ(::uname(&host), 0);
    EXPECT_EQ(snapshot.at("arch").as_string(), SystemHandler::ArchitectureName(host.machine));
    const std::string runtimeText(snapshot.at("runtime").as_string());
    EXPECT_TRUE(runtimeText.starts_with("GCC ") || runtimeText.starts_with("Clang ")) << runtimeText;
    EXPECT_TRUE(runtimeText.ends_with(", Boost 1.81.0")) << runtimeText;
    const std::string platform(snapshot.at("platform").as_string());
    EXPECT_TRUE(platform.starts_with("Linux ")) << platform;
    const std::string timestamp(snapshot.at("timestamp").as_string());
    EXPECT_EQ(timestamp.size(), std::string("2025-03-04T05:06:07.1234500+00:00").size()) << timestamp;
    EXPECT_TRUE(timestamp.ends_with("+00:00")) << timestamp;

    // Without sources the lists are left out.
    const SystemHandler bare(serviceCancellation);
    EXPECT_FALSE(bare.DiagnosticSnapshot().contains("networkInterfaces"));
    EXPECT_FALSE(bare.DiagnosticSnapshot().contains("discoveredDevices"));
}

TEST(SystemHandlerSnapshot, NamesTheArchitecturesTheApplicationKnowsAndKeepsOthers)
{
    const std::pair<const char*, const char*> cases[] = {
        {"x86_64", "X64"}, {"aarch64", "Arm64"}, {"arm64", "Arm64"}, {"i686", "X86"},  {"i386", "X86"},
        {"armv7l", "Arm"}, {"armv8l", "Arm"}, {"armv6l", "Arm"},    {"riscv64", "riscv64"}, {"ppc64le", "ppc64le"}, {"", ""},
    };
    for (const auto& [machine, name] : cases)
        EXPECT_EQ(SystemHandler::ArchitectureName(machine), name) << machine;
}

} // namespace

#include "service/logging/Logger.h"

#include "support/CapturingLogSink.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sample {

struct DeviceUnreachable : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

} // namespace sample

namespace {

using orvik::logging::Category;
using orvik::logging::LogEntry;
using orvik::logging::LogEvent;
using orvik::logging::Logger;
using orvik::logging::LoggerFactory;
using orvik::logging::LogLevel;
using orvik::test::CapturingLogSink;

// Counts how often the logging code turned it into text.
struct Counted
{
    std::atomic<int>* formatted;
};

void AppendLogValue(std::string& out, const Counted& value)
{
    ++*value.formatted;
    out.append("counted");
}

const LogEvent<std::string_view, int> kLogRebootingDevice{LogLevel::Information, "LogRebootingDevice",
                                                          "Rebooting device at {IP}:{Port}"};
const LogEvent<std::string_view> kLogCorruptCache{
    LogLevel::Warning, 1200, "LogCorruptCache",
    "Template cache for {Mac} is corrupted JSON; treating as absent (next save will overwrite)"};
const LogEvent<Counted> kLogCounted{LogLevel::Debug, "LogCounted", "value {V}"};

TEST(LoggerCategories, PrefixTheArea)
{
    EXPECT_EQ(Category("Comms.Cgi"), "Quorvex.Orvik.Comms.Cgi");
    EXPECT_EQ(Category("Discovery"), orvik::logging::kDiscoveryCategory);
    EXPECT_EQ(orvik::logging::kRpcCategory, "Quorvex.Orvik.Rpc");
}

TEST(LoggerWithoutSink, IsDisabledAndFormatsNothing)
{
    std::atomic<int> formatted{0};
    const Counted value{&formatted};
    LoggerFactory nullFactory = LoggerFactory::Null();
    nullFactory.SetSink(std::make_shared<CapturingLogSink>());

    const std::vector<Logger> loggers{LoggerFactory().CreateLogger(Category("Rpc")),
                                      nullFactory.CreateLogger(Category("Rpc")), Logger()};
    for (const Logger& logger : loggers)
    {
        for (int level = 0; level <= 6; ++level)
            EXPECT_FALSE(logger.IsEnabled(static_cast<LogLevel>(level)));
        kLogCounted(logger, value);
        kLogCounted(logger, std::runtime_error("x"), value);
        logger.Log(kLogCounted, value);
        logger.Log(LogLevel::Critical, "{V}", value);
        logger.Log(LogLevel::Critical, std::runtime_error("x"), "{V}", value);
    }
    EXPECT_EQ(formatted.load(), 0);
}

TEST(LoggerWithSink, SkipsFormattingForLevelsTheSinkRejects)
{
    std::atomic<int> formatted{0};
    const Counted value{&formatted};
    LoggerFactory factory;
    const auto sink = std::make_shared<CapturingLogSink>(LogLevel::Information);
    factory.SetSink(sink);
    const Logger logger = factory.CreateLogger(Category("Config"));

    kLogCounted(logger, value);                   // Debug
    logger.Log(LogLevel::None, "{V}", value);      // never a real level
    EXPECT_EQ(formatted.load(), 0);
    logger.Log(LogLevel::Information, "{V}", value);
    EXPECT_EQ(formatted.load(), 1);
    ASSERT_EQ(sink->Entries().size(), 1u);
    EXPECT_EQ(sink->Entries()[0].Message, "counted");
}

TEST(LoggerWithSink, WritesEventsWithTheirLevelIdNameAndMessage)
{
    LoggerFactory factory;
    const Logger logger = factory.CreateLogger(std::string(orvik::logging::kDiscoveryCategory));
    const auto sink = std::make_shared<CapturingLogSink>();
    factory.SetSink(sink); // after the logger was created

    const auto before = std::chrono::system_clock::now();
    kLogRebootingDevice(logger, "10.0.0.5", 80);
    logger.Log(kLogCorruptCache, std::string("00-11-22-33-44-55"));
    logger.Log(LogLevel::Debug, "Direct {Key}={Value} {Missing}", "mode", 2);
    const auto after = std::chrono::system_clock::now();

    const std::vector<LogEntry> entries = sink->Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Level, LogLevel::Information);
    EXPECT_EQ(entries[0].Category, "Quorvex.Orvik.Discovery");
    EXPECT_EQ(entries[0].EventId, 1682935086);
    EXPECT_EQ(entries[0].EventName, "LogRebootingDevice");
    EXPECT_EQ(entries[0].Message, "Rebooting device at 10.0.0.5:80");
    EXPECT_EQ(entries[0].Exception, std::nullopt);
    EXPECT_LE(before, entries[0].Timestamp);
    EXPECT_LE(entries[2].Timestamp, after);

    EXPECT_EQ(entries[1].Level, LogLevel::Warning);
    EXPECT_EQ(entries[1].EventId, 1200);
    EXPECT_EQ(entries[1].EventName, "LogCorruptCache");
    EXPECT_EQ(entries[1].Message, "Template cache for 00-11-22-33-44-55 is corrupted JSON; "
                                  "treating as absent (next save will overwrite)");

    EXPECT_EQ(entries[2].Level, LogLevel::Debug);
    EXPECT_EQ(entries[2].EventId, 0);
    EXPECT_EQ(entries[2].EventName, "");
    EXPECT_EQ(entries[2].Message, "Direct mode=2 {Missing}");
}

TEST(LoggerWithSink, AttachesTheFailureTypeAndMessage)
{
    LoggerFactory factory;
    const auto sink = std::make_shared<CapturingLogSink>();
    factory.SetSink(sink);
    const Logger logger = factory.CreateLogger(Category("Comms"));

    kLogCorruptCache(logger, std::invalid_argument("bad json"), "mac");
    logger.Log(LogLevel::Warning, sample::DeviceUnreachable("no answer"), "Lost {IP}", "10.0.0.7");
    logger.Log(LogLevel::Error, std::make_exception_ptr(std::out_of_range("index")), "From a pointer");
    logger.Log(LogLevel::Error, std::make_exception_ptr(42), "Not a std::exception");
    logger.Log(LogLevel::Error, std::exception_ptr(), "Empty pointer");

    const std::vector<LogEntry> entries = sink->Entries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].Exception, "invalid_argument: bad json");
    EXPECT_EQ(entries[0].EventId, 1200);
    EXPECT_EQ(entries[1].Exception, "DeviceUnreachable: no answer");
    EXPECT_EQ(entries[1].Message, "Lost 10.0.0.7");
    EXPECT_EQ(entries[2].Exception, "out_of_range: index");
    EXPECT_EQ(entries[3].Exception, "int: ");
    EXPECT_EQ(entries[4].Exception, std::nullopt);
}

TEST(LoggerWithSink, ReplacedSinkReceivesNothingMore)
{
    LoggerFactory factory;
    const Logger logger = factory.CreateLogger(Category("Upgrade"));
    const Logger copy = logger;
    const auto first = std::make_shared<CapturingLogSink>();
    const auto second = std::make_shared<CapturingLogSink>();

    factory.SetSink(first);
    kLogRebootingDevice(copy, "a", 1);
    factory.SetSink(second);
    kLogRebootingDevice(logger, "b", 2);
    factory.SetSink(nullptr);
    kLogRebootingDevice(logger, "c", 3);

    ASSERT_EQ(first->Entries().size(), 1u);
    EXPECT_EQ(first->Entries()[0].Message, "Rebooting device at a:1");
    ASSERT_EQ(second->Entries().size(), 1u);
    EXPECT_EQ(second->Entries()[0].Message, "Rebooting device at b:2");
}

TEST(LoggerWithSink, TakesEntriesFromSeveralThreadsWhileTheSinkIsSet)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    LoggerFactory factory;
    const auto early = std::make_shared<CapturingLogSink>();
    const auto sink = std::make_shared<CapturingLogSink>();
    std::atomic<int> started{0};
    std::atomic<bool> sinkSet{false};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                const Logger logger = factory.CreateLogger(Category("Discovery"));
                ++started;
                // Logging races with both SetSink calls below.
                while (!sinkSet.load())
                    kLogRebootingDevice(logger, "early", t);
                for (int i = 0; i < kPerThread; ++i)
                    kLogRebootingDevice(logger, "thread", t * kPerThread + i);
            });
    }
    while (started.load() < kThreads)
        std::this_thread::yield();
    factory.SetSink(early);
    // The early sink must have taken something, or the check of what it took below holds
    // for nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (early->Entries().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(early->Entries().empty()) << "no entry reached the first sink within 10 s";
    factory.SetSink(sink);
    sinkSet = true;
    for (std::thread& thread : threads)
        thread.join();

    std::vector<int> seen(kThreads * kPerThread, 0);
    for (const LogEntry& entry : sink->Entries())
    {
        const std::string_view prefix = "Rebooting device at thread:";
        if (entry.Message.rfind(prefix, 0) != 0)
            continue;
        ++seen.at(std::stoi(entry.Message.substr(prefix.size())));
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kPerThread);
    for (const LogEntry& entry : early->Entries())
        EXPECT_EQ(entry.Message.rfind("Rebooting device at early:", 0), 0u);
}

TEST(LoggerScopes, OpenOnTheSinkWithTheirValuesAndCloseOnceWhenTheLastGuardEnds)
{
    LoggerFactory factory;
    const auto sink = std::make_shared<CapturingLogSink>();
    factory.SetSink(sink);
    const Logger logger = factory.CreateLogger(Category("Upgrade"));
    const std::string mac = "00:1A:2B:3C:4D:5E";
    const CapturingLogSink::ScopeValues values{{"DeviceMac", mac}, {"DeviceIp", "10.0.0.2"}};
    {
        orvik::logging::LogScope scope = logger.BeginScope({{"DeviceMac", mac}, {"DeviceIp", "10.0.0.2"}});
        EXPECT_TRUE(scope);
        logger.Log(LogLevel::Information, "inside");
        orvik::logging::LogScope moved = std::move(scope);
        orvik::logging::LogScope closedEarly = logger.BeginScope({});
        closedEarly.Close();
        closedEarly.Close();
        logger.Log(LogLevel::Information, "still inside");
    }
    logger.Log(LogLevel::Information, "outside");

    using Event = CapturingLogSink::ScopeEvent;
    const std::string category = Category("Upgrade");
    EXPECT_EQ(sink->Scopes(), (std::vector<Event>{{1, true, category, values, 0},
                                                  {2, true, category, {}, 1},
                                                  {2, false, category, {}, 1},
                                                  {1, false, category, values, 2}}));
}

// A sink that keeps the default: it records no scopes.
class LinesOnlySink final : public orvik::logging::ILogSink
{
public:
    bool IsEnabled(LogLevel, std::string_view) const override { return true; }
    void Write(const LogEntry&) override { ++written; }
    int written = 0;
};

TEST(LoggerScopes, AreEmptyGuardsWithoutASinkOrOnASinkThatRecordsNoScopes)
{
    LoggerFactory withoutSink;
    LoggerFactory discarding = LoggerFactory::Null();
    discarding.SetSink(std::make_shared<CapturingLogSink>());
    LoggerFactory linesOnly;
    const auto sink = std::make_shared<LinesOnlySink>();
    linesOnly.SetSink(sink);
    for (const LoggerFactory* factory : {&withoutSink, &discarding, &linesOnly})
    {
        const Logger logger = factory->CreateLogger(Category("Upgrade"));
        const orvik::logging::LogScope scope = logger.BeginScope({{"DeviceMac", "00:1A:2B:3C:4D:5E"}});
        EXPECT_FALSE(scope);
        logger.Log(LogLevel::Information, "a line");
    }
    EXPECT_FALSE(Logger().BeginScope({{"DeviceIp", "10.0.0.2"}}));
    EXPECT_EQ(sink->written, 1);
}

} // namespace

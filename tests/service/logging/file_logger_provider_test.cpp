#include "service/logging/FileLoggerProvider.h"

#include "service/logging/LogCategoryFormatter.h"
#include "service/logging/Logger.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace sample {

struct DeviceTimeout : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

} // namespace sample

namespace {

using orvik::test::ReadFile;
using orvik::test::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::logging::FileLoggerProvider;
using orvik::logging::LogCategoryFormatter;
using orvik::logging::LogEntry;
using orvik::logging::LoggerFactory;
using orvik::logging::LogLevel;
using std::chrono::system_clock;

constexpr std::string_view Bom = "\xEF\xBB\xBF";

// 2025-03-04T05:06:07.089Z
system_clock::time_point SampleTime()
{
    using namespace std::chrono;
    return sys_days{year{2025} / March / 4} + 5h + 6min + 7s + 89ms;
}

LogEntry Entry(LogLevel level, std::string category, std::string message,
               system_clock::time_point at = SampleTime())
{
    LogEntry entry;
    entry.Timestamp = at;
    entry.Level = level;
    entry.Category = std::move(category);
    entry.Message = std::move(message);
    return entry;
}

// Collects the provider's failure reports instead of standard error.
struct Reports
{
    std::mutex mutex;
    std::vector<std::string> lines;

    FileLoggerProvider::Hooks Hooks(FileLoggerProvider::Clock now = {})
    {
        FileLoggerProvider::Hooks hooks;
        hooks.Now = std::move(now);
        hooks.ReportFailure = [this](std::string_view line)
        {
            const std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
        return hooks;
    }
    std::size_t Count()
    {
        const std::lock_guard lock(mutex);
        return lines.size();
    }
};

TEST(LogCategoryFormatter, ShortensOnlyTheServicePrefix)
{
    const struct
    {
        std::string_view category;
        std::string_view shortened;
    } cases[] = {
        {"Quorvex.Orvik.Discovery", "Discovery"},
        {"Quorvex.Orvik.Comms.Cgi", "Comms.Cgi"},
        {"Quorvex.Orvik.Tandle.Streaming.StreamingBridge", "Tandle.Streaming.StreamingBridge"},
        {"Quorvex.Orvik", "General"},
        {"quorvex.orvik.Rpc", "quorvex.orvik.Rpc"},
        {"Quorvex.OrvikX", "Quorvex.OrvikX"},
        {"System.Net.Http", "System.Net.Http"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogCategoryFormatter::Shorten(c.category), c.shortened) << c.category;
}

TEST(FileLoggerFormat, GoldenLines)
{
    LogEntry warning = Entry(LogLevel::Warning, "Quorvex.Orvik.Comms.Cgi", "Write to 10.0.0.5 failed");
    warning.Exception = "DeviceTimeout: no answer";
    LogEntry debug = Entry(LogLevel::Debug, "Quorvex.Orvik.Tandle.Streaming.StreamingBridge", "Fetch failed");
    debug.Exception = "IoError: fetch";
    debug.ExceptionDetail = "IoError: fetch\n ---> DeviceTimeout: no answer";
    LogEntry informationWithDetail = debug;
    informationWithDetail.Level = LogLevel::Information;

    const struct
    {
        LogEntry entry;
        std::string_view line;
    } cases[] = {
        {Entry(LogLevel::Information, "Quorvex.Orvik.Discovery", "Found 3 devices"),
         "[2025-03-04T05:06:07.089Z] [Info] [Discovery] Found 3 devices"},
        {Entry(LogLevel::Debug, "Quorvex.Orvik", "x"), "[2025-03-04T05:06:07.089Z] [Debug] [General] x"},
        {Entry(LogLevel::Error, "Other.Area", "e"), "[2025-03-04T05:06:07.089Z] [Error] [Other.Area] e"},
        {Entry(LogLevel::Critical, "Quorvex.Orvik.Rpc", "c"), "[2025-03-04T05:06:07.089Z] [Critical] [Rpc] c"},
        {Entry(static_cast<LogLevel>(9), "A", "n"), "[2025-03-04T05:06:07.089Z] [None] [A] n"},
        {Entry(LogLevel::Trace, "A", "t", system_clock::time_point{}), "[1970-01-01T00:00:00.000Z] [Trace] [A] t"},
        {warning,
         "[2025-03-04T05:06:07.089Z] [Warn] [Comms.Cgi] Write to 10.0.0.5 failed \xE2\x80\x94 DeviceTimeout: no answer"},
        {debug, "[2025-03-04T05:06:07.089Z] [Debug] [Tandle.Streaming.StreamingBridge] Fetch failed \xE2\x80\x94 "
                "IoError: fetch\r\n    IoError: fetch\r\n     ---> DeviceTimeout: no answer"},
        {informationWithDetail,
         "[2025-03-04T05:06:07.089Z] [Info] [Tandle.Streaming.StreamingBridge] Fetch failed \xE2\x80\x94 IoError: fetch"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileLoggerProvider::FormatLine(c.entry), c.line);
}

TEST(FileLoggerRedaction, Table)
{
    const struct
    {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        // name=value, each name, any case, value up to & white space quotes or >
        {"GET /security.cgi?adminPass=s3cret&x=1", "GET /security.cgi?adminPass=***&x=1"},
        {"password=abc def", "password=*** def"},
        {"Password=abc def", "Password=*** def"},
        {"PASS=a\"b", "PASS=***\"b"},
        {"pwd=a'b", "pwd=***'b"},
        {"token=abc>rest", "token=***>rest"},
        {"auth=x\ty", "auth=***\ty"},
        {"AdminPass=v", "AdminPass=***"},
        {"AdminUN=root&a=b", "AdminUN=***&a=b"},
        {"adminpw=x&userpw=y", "adminpw=***&userpw=***"},
        {"pass=a\xC2\xA0tail", "pass=***\xC2\xA0tail"}, // no-break space ends the value
        {"pass=a=b=c&d", "pass=***&d"},
        {"p\xC3\xA4ss=k\xC3\xB6ln", "p\xC3\xA4ss=k\xC3\xB6ln"},
        // inside a longer word
        {"newPassword=x1 oldpassword=x2", "newPassword=*** oldpassword=***"},
        {"x-auth=abc", "x-auth=***"},
        {"bypass=1", "bypass=***"},
        // not a match
        {"token= rest", "token= rest"},
        {"pass=&x=1", "pass=&x=1"},
        {"password=\"abc\"", "password=\"abc\""},
        {"passwordHint=abc", "passwordHint=abc"},
        {"user=bob", "user=bob"},
        {"token", "token"},
        {"=abc", "=abc"},
        // JSON members
        {R"({"password":"hunter2","user":"bob"})", R"({"password":"***","user":"bob"})"},
        {R"({"adminPassword" : "a\"b\\","x":1})", R"({"adminPassword" : "***","x":1})"},
        {R"({"AdminPW":"x","userpw":"y"})", R"({"AdminPW":"***","userpw":"***"})"},
        {R"({"pin":1,"token": 12345, "auth":true})", R"({"pin":1,"token": ***, "auth":true})"},
        {R"({"password":"","token":null})", R"({"password":"","token":null})"},
        {R"({"auth":{"pwd":"p"}})", R"({"auth":***})"}, // a sensitive member's object goes whole
        {R"({"method":"x","params":{"password":"hunt)", R"({"method":"x","params":{"password":"***)"},
        {R"(msg {\"password\":\"a\\\"b\",\"x\":1})", R"(msg {\"password\":\"***\",\"x\":1})"},
        {R"({"note":"token: abc","passwords":["a"]})", R"({"note":"token: ***","passwords":["a"]})"},
        {R"({"url":"http://d/security.cgi?adminpw=x&y=1"})", R"({"url":"http://d/security.cgi?adminpw=***&y=1"})"},
        // a free-text value hidden by an earlier pass keeps what follows it
        {"Handling x (id=password: ***)", "Handling x (id=password: ***)"},
        {"password: ***abc", "password: ***"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileLoggerProvider::Sanitize(c.in), c.out) << c.in;
}

TEST(FileLoggerFilter, DebugUpAndFrameworkCategoriesFromWarning)
{
    TempDir dir;
    FileLoggerProvider provider(dir.Path().string(), "qx", 7);
    const struct
    {
        LogLevel level;
        std::string_view category;
        bool enabled;
    } cases[] = {
        {LogLevel::Trace, "Quorvex.Orvik.Rpc", false},   {LogLevel::Debug, "Quorvex.Orvik.Rpc", true},
        {LogLevel::Critical, "Quorvex.Orvik", true},     {LogLevel::None, "Quorvex.Orvik", false},
        {LogLevel::Information, "Microsoft.Hosting", false}, {LogLevel::Warning, "Microsoft.Hosting", true},
        {LogLevel::Debug, "System.Net.Http", false},     {LogLevel::Error, "System", true},
        {LogLevel::Debug, "SystemHandler", false},       {LogLevel::Debug, "Sys", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(provider.IsEnabled(c.level, c.category), c.enabled)
            << static_cast<int>(c.level) << " " << c.category;
}

TEST(FileLoggerProvider, OpensNoLoggingScopes)
{
    TempDir dir;
    const auto provider = std::make_shared<FileLoggerProvider>(dir.Path().string(), "qx", 7);
    LoggerFactory factory;
    factory.SetSink(provider);
    const auto logger = factory.CreateLogger("Quorvex.Orvik.Upgrade");
    EXPECT_FALSE(logger.BeginScope({{"DeviceMac", "00:1A:2B:3C:4D:5E"}, {"DeviceIp", "10.0.0.2"}}));
}

TEST(FileLoggerProvider, RoutesMainAndRpcEntriesAndStreamsMainOnes)
{
    TempDir dir;
    FileLoggerProvider provider(dir.Path().string(), "qx-orvik", 7);
    std::vector<LogEntry> streamed;
    provider.LogStreamCallback(std::make_shared<const FileLoggerProvider::StreamCallback>(
        [&streamed](const LogEntry& entry) { streamed.push_back(entry); }));

    LogEntry failing = Entry(LogLevel::Debug, "Quorvex.Orvik.Discovery", "probe token=abc failed");
    failing.Exception = "DeviceTimeout: no answer";
    failing.ExceptionDetail = "DeviceTimeout: no answer\nat frame";

    provider.WriteEntry(Entry(LogLevel::Trace, "Quorvex.Orvik.Discovery", "trace"));
    provider.WriteEntry(Entry(LogLevel::Information, "Quorvex.Orvik.Rpc", "rpc password=p"));
    provider.WriteEntry(Entry(LogLevel::Information, "Quorvex.Orvik.Rpc.Server", "server"));
    provider.WriteEntry(Entry(LogLevel::Information, "Quorvex.Orvik.Discovery", "main"));
    provider.WriteEntry(failing); // Debug: below the stream's Information
    provider.StreamMinimumLevel(LogLevel::Debug);
    provider.WriteEntry(failing);
    provider.Flush();

    const std::string main = ReadFile(dir.Path() / "qx-orvik-2025-03-04.log");
    const std::string rpc = ReadFile(dir.Path() / "qx-orvik-rpc-2025-03-04.log");
    const std::string debugLine = "[2025-03-04T05:06:07.089Z] [Debug] [Discovery] probe token=*** failed "
                                  "\xE2\x80\x94 DeviceTimeout: no answer\r\n    DeviceTimeout: no answer\r\n    at "
                                  "frame\r\n";
    EXPECT_EQ(main, std::string(Bom) + "[2025-03-04T05:06:07.089Z] [Info] [Discovery] main\r\n" + debugLine + debugLine);
    EXPECT_EQ(rpc, std::string(Bom) + "[2025-03-04T05:06:07.089Z] [Info] [Rpc] rpc password=***\r\n" +
                       "[2025-03-04T05:06:07.089Z] [Info] [Rpc.Server] server\r\n");

    ASSERT_EQ(streamed.size(), 2u);
    EXPECT_EQ(streamed[0].Message, "main");
    EXPECT_EQ(streamed[1].Message, "probe token=*** failed \xE2\x80\x94 DeviceTimeout: no answer");
    EXPECT_EQ(streamed[1].Category, "Quorvex.Orvik.Discovery");
    EXPECT_EQ(streamed[1].Level, LogLevel::Debug);
    EXPECT_FALSE(streamed[1].Exception);
    EXPECT_FALSE(streamed[1].ExceptionDetail);

    provider.LogStreamCallback(nullptr);
    provider.WriteEntry(Entry(LogLevel::Error, "Quorvex.Orvik.Discovery", "after stop"));
    EXPECT_EQ(streamed.size(), 2u);
}

TEST(FileLoggerProvider, ExceptionsThroughTheLoggerKeepTheirNestedStoryAtDebugOnly)
{
    TempDir dir;
    auto provider = std::make_shared<FileLoggerProvider>(dir.Path().string(), "qx", 7);
    LoggerFactory loggers;
    loggers.SetSink(provider);
    const auto logger = loggers.CreateLogger("Quorvex.Orvik.Upgrade");
    try
    {
        try
        {
            throw sample::DeviceTimeout("no answer from 10.0.0.5");
        }
        catch (...)
        {
            std::throw_with_nested(std::runtime_error("upload failed"));
        }
    }
    catch (const std::exception& error)
    {
        logger.Log(LogLevel::Warning, error, "Step {Step} failed", 3);
        logger.Log(LogLevel::Debug, error, "Step {Step} failed", 3);
    }
    logger.Log(LogLevel::Trace, "never written");
    provider->Dispose();

    std::string text;
    for (const auto& item : fs::directory_iterator(dir.Path()))
        text += ReadFile(item.path());
    const std::string body = text.substr(Bom.size());
    // Each line starts with its own time stamp; compare what follows it.
    const std::string warn = "] [Warn] [Upgrade] Step 3 failed \xE2\x80\x94 runtime_error: upload failed\r\n";
    const std::string debug = "] [Debug] [Upgrade] Step 3 failed \xE2\x80\x94 runtime_error: upload failed\r\n"
                              "    runtime_error: upload failed\r\n"
                              "     ---> DeviceTimeout: no answer from 10.0.0.5\r\n";
    EXPECT_NE(body.find(warn), std::string::npos) << body;
    EXPECT_NE(body.find(debug), std::string::npos) << body;
    EXPECT_EQ(body.find("never written"), std::string::npos);
}

TEST(FileLoggerProvider, AppendsToExistingFilesWithoutByteOrderMark)
{
    TempDir dir;
    {
        std::ofstream(dir.Path() / "qx-2025-03-04.log", std::ios::binary) << "old\r\n";
    }
    FileLoggerProvider provider(dir.Path().string(), "qx", 7);
    provider.WriteEntry(Entry(LogLevel::Information, "A", "new"));
    provider.Dispose();
    provider.WriteEntry(Entry(LogLevel::Information, "A", "reopened"));
    provider.Flush();
    EXPECT_EQ(ReadFile(dir.Path() / "qx-2025-03-04.log"), "old\r\n[2025-03-04T05:06:07.089Z] [Info] [A] new\r\n"
                                                         "[2025-03-04T05:06:07.089Z] [Info] [A] reopened\r\n");
}

TEST(FileLoggerProvider, RollsOverByEachEntrysOwnDate)
{
    using namespace std::chrono;
    TempDir dir;
    FileLoggerProvider provider(dir.Path().string(), "qx", 7);
    const auto lastMoment = sys_days{year{2025} / December / 31} + 23h + 59min + 59s + 999ms;
    const auto newYear = sys_days{year{2026} / January / 1};

    provider.WriteEntry(Entry(LogLevel::Information, "A", "late", lastMoment));
    provider.WriteEntry(Entry(LogLevel::Information, "A", "new day", newYear));
    provider.WriteEntry(Entry(LogLevel::Information, "A", "straggler", lastMoment));
    provider.WriteEntry(Entry(LogLevel::Information, "Quorvex.Orvik.Rpc", "rpc", newYear));
    provider.Flush();

    EXPECT_EQ(ReadFile(dir.Path() / "qx-2025-12-31.log"),
              std::string(Bom) + "[2025-12-31T23:59:59.999Z] [Info] [A] late\r\n"
                                 "[2025-12-31T23:59:59.999Z] [Info] [A] straggler\r\n");
    EXPECT_EQ(ReadFile(dir.Path() / "qx-2026-01-01.log"),
              std::string(Bom) + "[2026-01-01T00:00:00.000Z] [Info] [A] new day\r\n");
    EXPECT_EQ(ReadFile(dir.Path() / "qx-rpc-2026-01-01.log"),
              std::string(Bom) + "[2026-01-01T00:00:00.000Z] [Info] [Rpc] rpc\r\n");
}

TEST(FileLoggerProvider, CleanUpDeletesOwnFilesCreatedBeforeTheRetention)
{
    const struct
    {
        std::chrono::hours age; // how far the injected clock runs ahead of the files' creation
        bool deleted;
    } cases[] = {{8 * 24h, true}, {6 * 24h, false}};
    for (const auto& c : cases)
    {
        TempDir dir;
        const std::vector<std::string> own = {"qx-orvik-2025-01-01.log", "qx-orvik-rpc-2025-01-01.log",
                                              "qx-orvik-.log"};
        const std::vector<std::string> foreign = {"other-2025-01-01.log", "qx-orvik-2025-01-01.txt",
                                                  "qx-orvik.log", "xqx-orvik-2025-01-01.log"};
        for (const auto& name : own)
            std::ofstream(dir.Path() / name) << "x";
        for (const auto& name : foreign)
            std::ofstream(dir.Path() / name) << "x";
        fs::create_directory(dir.Path() / "qx-orvik-sub.log");
        fs::create_directory(dir.Path() / "nested");
        std::ofstream(dir.Path() / "nested" / "qx-orvik-2025-01-01.log") << "x";

        Reports reports;
        const auto ahead = c.age;
        FileLoggerProvider provider(dir.Path().string(), "qx-orvik", 7,
                                    reports.Hooks([ahead] { return system_clock::now() + ahead; }));

        for (const auto& name : own)
            EXPECT_EQ(fs::exists(dir.Path() / name), !c.deleted) << name;
        for (const auto& name : foreign)
            EXPECT_TRUE(fs::exists(dir.Path() / name)) << name;
        EXPECT_TRUE(fs::exists(dir.Path() / "qx-orvik-sub.log"));
        EXPECT_TRUE(fs::exists(dir.Path() / "nested" / "qx-orvik-2025-01-01.log"));
        EXPECT_EQ(reports.Count(), 0u);
    }
}

TEST(FileLoggerProvider, ConstructionFailsOnlyForAnUnusableDirectoryOrPrefix)
{
    TempDir dir;
    std::ofstream(dir.Path() / "file") << "x";
    EXPECT_THROW(FileLoggerProvider("", "qx", 7), std::exception);
    EXPECT_THROW(FileLoggerProvider((dir.Path() / "file" / "logs").string(), "qx", 7), std::exception);
    EXPECT_THROW(FileLoggerProvider(dir.Path().string(), "../escape", 7), std::exception);

    FileLoggerProvider nested((dir.Path() / "a" / "b").string(), "qx", 7);
    EXPECT_TRUE(fs::is_directory(dir.Path() / "a" / "b"));
    EXPECT_TRUE(fs::is_empty(dir.Path() / "a" / "b")); // files open lazily
}

// A logging failure costs lines, never the caller: it is reported once per episode and the next
// entry tries again.
TEST(FileLoggerFailures, MissingDirectoryIsReportedOnceAndLoggingResumes)
{
    TempDir dir;
    const fs::path logs = dir.Path() / "logs";
    Reports reports;
    FileLoggerProvider provider(logs.string(), "qx", 7, reports.Hooks());
    provider.WriteEntry(Entry(LogLevel::Information, "A", "one"));
    provider.Flush();

    fs::remove_all(logs);
    std::ofstream(logs) << "now a file"; // opening inside it fails with ENOTDIR
    for (int i = 0; i < 3; ++i)
        EXPECT_NO_THROW(provider.WriteEntry(Entry(LogLevel::Information, "A", "lost")));
    provider.Flush();
    ASSERT_EQ(reports.Count(), 1u);
    EXPECT_TRUE(reports.lines[0].starts_with("[FileLogger] Cannot open " + logs.string() + "/qx-2025-03-04.log"))
        << reports.lines[0];

    fs::remove(logs);
    fs::create_directory(logs);
    provider.WriteEntry(Entry(LogLevel::Information, "A", "back"));
    provider.Flush();
    EXPECT_EQ(ReadFile(logs / "qx-2025-03-04.log"), std::string(Bom) + "[2025-03-04T05:06:07.089Z] [Info] [A] back\r\n");
    EXPECT_EQ(reports.Count(), 1u);
}

TEST(FileLoggerFailures, FileRemovedUnderUsStartsANewOne)
{
    TempDir dir;
    Reports reports;
    FileLoggerProvider provider(dir.Path().string(), "qx", 7, reports.Hooks());
    provider.WriteEntry(Entry(LogLevel::Information, "Quorvex.Orvik.Rpc", "one"));
    provider.Flush();
    fs::remove(dir.Path() / "qx-rpc-2025-03-04.log");
    provider.WriteEntry(Entry(LogLevel::Information, "Quorvex.Orvik.Rpc", "two"));
    provider.Flush();
    EXPECT_EQ(ReadFile(dir.Path() / "qx-rpc-2025-03-04.log"),
              std::string(Bom) + "[2025-03-04T05:06:07.089Z] [Info] [Rpc] two\r\n");
    EXPECT_EQ(reports.Count(), 0u);
}

TEST(FileLoggerFailures, PlantedSymlinkIsNotFollowed)
{
    TempDir dir;
    const fs::path target = dir.Path() / "target";
    std::ofstream(target) << "keep";
    fs::create_directory(dir.Path() / "logs");
    fs::create_symlink(target, dir.Path() / "logs" / "qx-2025-03-04.log");
    Reports reports;
    FileLoggerProvider provider((dir.Path() / "logs").string(), "qx", 7, reports.Hooks());
    EXPECT_NO_THROW(provider.WriteEntry(Entry(LogLevel::Information, "A", "redirected?")));
    provider.Flush();
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_EQ(reports.Count(), 1u);
}

// A file-size limit makes write() fail the way a full disk does, on any file system.
TEST(FileLoggerFailures, WriteFailureIsReportedOnceAndDoesNotThrow)
{
    TempDir dir;
    Reports reports;
    FileLoggerProvider provider(dir.Path().string(), "qx", 7, reports.Hooks());
    provider.WriteEntry(Entry(LogLevel::Information, "A", "fits"));
    provider.Flush();
    const auto size = fs::file_size(dir.Path() / "qx-2025-03-04.log");

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    tight.rlim_cur = size;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_NO_THROW(provider.WriteEntry(Entry(LogLevel::Information, "A", "does not fit")));
    provider.Flush();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_EQ(reports.Count(), 1u);
    EXPECT_TRUE(reports.lines[0].starts_with("[FileLogger] Cannot write ")) << reports.lines[0];
    provider.WriteEntry(Entry(LogLevel::Information, "A", "fits again"));
    provider.Flush();
    EXPECT_EQ(ReadFile(dir.Path() / "qx-2025-03-04.log"), std::string(Bom) +
                                                              "[2025-03-04T05:06:07.089Z] [Info] [A] fits\r\n"
                                                              "[2025-03-04T05:06:07.089Z] [Info] [A] fits again\r\n");
}

TEST(FileLoggerFailures, FailingStreamCallbackDoesNotReachTheCaller)
{
    TempDir dir;
    Reports reports;
    FileLoggerProvider provider(dir.Path().string(), "qx", 7, reports.Hooks());
    provider.LogStreamCallback(std::make_shared<const FileLoggerProvider::StreamCallback>(
        [](const LogEntry&) { throw std::runtime_error("queue gone"); }));
    EXPECT_NO_THROW(provider.WriteEntry(Entry(LogLevel::Warning, "A", "one")));
    EXPECT_NO_THROW(provider.WriteEntry(Entry(LogLevel::Warning, "A", "two")));
    provider.Flush();
    EXPECT_EQ(reports.Count(), 1u);
    EXPECT_NE(ReadFile(dir.Path() / "qx-2025-03-04.log").find("[A] two\r\n"), std::string::npos);
}

TEST(FileLoggerProvider, LinesOfManyThreadsNeverInterleave)
{
    TempDir dir;
    FileLoggerProvider provider(dir.Path().string(), "qx", 7);
    constexpr int Threads = 8;
    constexpr int PerThread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
    {
        threads.emplace_back(
            [&provider, t]
            {
                const std::string message = "thread " + std::to_string(t) + " " + std::string(100, static_cast<char>('a' + t));
                for (int i = 0; i < PerThread; ++i)
                    provider.WriteEntry(Entry(LogLevel::Information, t % 2 ? "Quorvex.Orvik.Rpc" : "A", message));
            });
    }
    for (auto& thread : threads)
        thread.join();
    provider.Flush();

    int lines = 0;
    for (const auto& file : {"qx-2025-03-04.log", "qx-rpc-2025-03-04.log"})
    {
        const std::string text = ReadFile(dir.Path() / file).substr(Bom.size());
        std::size_t start = 0;
        for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2, ++lines)
        {
            const std::string_view line = std::string_view(text).substr(start, end - start);
            const auto t = line[line.find("thread ") + 7] - '0';
            EXPECT_TRUE(line.ends_with(std::string(100, static_cast<char>('a' + t)))) << line;
        }
        EXPECT_EQ(start, text.size());
    }
    EXPECT_EQ(lines, Threads * PerThread);
}

// Lines wait a moment for the writer so that a busy service pays for one write per batch; an
// Error is what someone reads after a failure, so it (and all that came before it, in either
// file) is in its file when the call returns. The writer is told to wait an hour, so only the
// Error can have made it write.
TEST(FileLoggerProvider, ErrorEntryAndEverythingBeforeItAreInTheirFilesWhenTheCallReturns)
{
    TempDir dir;
    Reports reports;
    FileLoggerProvider::Hooks hooks = reports.Hooks();
    hooks.BatchDelay = std::chrono::hours(1);
    FileLoggerProvider provider(dir.Path().string(), "qx", 7, hooks);

    provider.WriteEntry(Entry(LogLevel::Debug, "Quorvex.Orvik.Rpc", "request"));
    provider.WriteEntry(Entry(LogLevel::Information, "A", "before"));
    provider.WriteEntry(Entry(LogLevel::Error, "A", "failed"));

    EXPECT_EQ(ReadFile(dir.Path() / "qx-2025-03-04.log"), std::string(Bom) +
                                                              "[2025-03-04T05:06:07.089Z] [Info] [A] before\r\n"
                                                              "[2025-03-04T05:06:07.089Z] [Error] [A] failed\r\n");
    EXPECT_EQ(ReadFile(dir.Path() / "qx-rpc-2025-03-04.log"),
              std::string(Bom) + "[2025-03-04T05:06:07.089Z] [Debug] [Rpc] request\r\n");
    EXPECT_EQ(reports.Count(), 0u);
}

// The queue is bounded: loggers that fill it wait for the writer instead of losing lines, and
// each thread's lines keep their order. The queue here holds a few lines only and the writer
// would otherwise wait an hour, so every write is forced by a full queue.
TEST(FileLoggerProvider, FullQueueMakesLoggersWaitAndKeepsEveryLineInOrder)
{
    TempDir dir;
    FileLoggerProvider::Hooks hooks;
    hooks.BatchDelay = std::chrono::hours(1);
    hooks.QueueCapacity = 256;
    FileLoggerProvider provider(dir.Path().string(), "qx", 7, hooks);
    constexpr int Threads = 4;
    constexpr int PerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
    {
        threads.emplace_back(
            [&provider, t]
            {
                for (int i = 0; i < PerThread; ++i)
                    provider.WriteEntry(Entry(LogLevel::Information, "A", std::to_string(t) + " " + std::to_string(i)));
            });
    }
    for (auto& thread : threads)
        thread.join();
    provider.Flush();

    std::vector<int> next(Threads, 0);
    const std::string text = ReadFile(dir.Path() / "qx-2025-03-04.log").substr(Bom.size());
    constexpr std::string_view Head = "[2025-03-04T05:06:07.089Z] [Info] [A] ";
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    {
        const std::string_view line = std::string_view(text).substr(start, end - start);
        ASSERT_TRUE(line.starts_with(Head)) << line;
        const std::string_view message = line.substr(Head.size());
        const int t = message[0] - '0';
        ASSERT_TRUE(t >= 0 && t < Threads) << line;
        EXPECT_EQ(message.substr(2), std::to_string(next[static_cast<std::size_t>(t)]++)) << "out of order: " << line;
    }
    EXPECT_EQ(start, text.size());
    EXPECT_EQ(next, std::vector<int>(Threads, PerThread));
}

} // namespace

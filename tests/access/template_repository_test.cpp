#include "access/cache/CacheFiles.h"
#include "access/cache/TemplateRepository.h"
#include "records/templates/TemplateCacheEntryJson.h"
#include "service/host/PathOverrides.h"
#include "service/json/JsonForm.h"
#include "service/logging/Logger.h"
#include "service/runtime/Errors.h"
#include "support/CapturingLogSink.h"
#include "support/TempDir.h"
#include "support/TestNames.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvik::access
{
namespace
{

namespace fs = std::filesystem;
using records::DeviceIdentitySection;
using records::DeviceTemplate;
using records::NetworkTemplateSection;
using records::TemplateCacheEntry;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr const char* Mac = "00:1A:2B:3C:4D:5E";
constexpr const char* FileName = "00-1A-2B-3C-4D-5E.json";

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, std::string_view content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// A baseline as the system captures one: identity and network sections.
TemplateCacheEntry Baseline(std::string mac, std::string deviceIp, std::int64_t secondsPastEpoch = 0)
{
    auto made = std::make_shared<const DeviceTemplate>(
        DeviceTemplate{.Identity = std::make_shared<const DeviceIdentitySection>(
                           DeviceIdentitySection{.Mac = mac, .Ip = deviceIp, .Model = "KR-131"}),
                       .Network = std::make_shared<const NetworkTemplateSection>(
                           NetworkTemplateSection{.Dhcp = true, .WebPort = 80}),
                       .Family = "KR"});
    return TemplateCacheEntry{
        std::move(mac), std::move(made),
        DateTimeOffset(DateTimeOffset::TicksPerSecond * (63'876'661'567LL + secondsPastEpoch) + 1'200'000,
                       0)};
}

class TemplateRepositoryTest : public ::testing::Test
{
protected:
    TemplateRepositoryTest() { loggers_.SetSink(sink_); }

    fs::path CacheDir() const { return temp_.Path() / "templates"; }

    TemplateRepository MakeRepository(CacheFileOptions options = {}) const
    {
        return TemplateRepository(loggers_, CacheDir().string(), std::move(options));
    }

    // The ids of the events logged so far, in order.
    std::vector<std::int32_t> LoggedIds() const
    {
        std::vector<std::int32_t> ids;
        for (const auto& entry : sink_->Entries())
            ids.push_back(entry.EventId);
        return ids;
    }

    test::TempDir temp_{"orvik-template-cache"};
    std::shared_ptr<test::CapturingLogSink> sink_ = std::make_shared<test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
};

// ---- canonical MAC --------------------------------------------------------------------------

struct MacCase
{
    std::string name;
    std::string input;
};

void PrintTo(const MacCase& c, std::ostream* out)
{
    *out << c.name;
}

class CanonicalMac : public ::testing::TestWithParam<MacCase>
{
};

TEST_P(CanonicalMac, IsSixUpperCasePairsJoinedByDashes)
{
    EXPECT_EQ(TemplateRepository::SanitizeMac(GetParam().input), "00-1A-2B-3C-4D-5E");
}

INSTANTIATE_TEST_SUITE_P(Accepted, CanonicalMac,
                         ::testing::Values(MacCase{"colons in lower case", "00:1a:2b:3c:4d:5e"},
                                           MacCase{"dashes in lower case", "00-1a-2b-3c-4d-5e"},
                                           MacCase{"dots", "00.1A.2B.3C.4D.5E"},
                                           MacCase{"underscores", "00_1A_2B_3C_4D_5E"},
                                           MacCase{"semicolons", "00;1A;2B;3C;4D;5E"},
                                           MacCase{"mixed separators", "00:1a-2B.3c_4D;5e"},
                                           MacCase{"blanks around", "  00:1A:2B:3C:4D:5E\t"},
                                           MacCase{"no break spaces around", "\xC2\xA0"
                                                                             "00:1A:2B:3C:4D:5E\xC2\xA0"},
                                           MacCase{"already canonical", "00-1A-2B-3C-4D-5E"}),
                         test::NameMember());

class NotAMac : public ::testing::TestWithParam<MacCase>
{
};

TEST_P(NotAMac, IsAnArgumentErrorQuotingTheTextAsGiven)
{
    const std::string& input = GetParam().input;
    try
    {
        TemplateRepository::SanitizeMac(input);
        FAIL() << "accepted";
    }
    catch (const runtime::ArgumentError& error)
    {
        EXPECT_EQ(std::string(error.what()), "MAC address '" + input + "' is not a valid 6-pair hex value.");
    }
}

INSTANTIATE_TEST_SUITE_P(Rejected, NotAMac,
                         ::testing::Values(MacCase{"no separators", "001A2B3C4D5E"},
                                           MacCase{"a single digit pair", "0:1A:2B:3C:4D:5E"},
                                           MacCase{"blanks between pairs", "00: 1A:2B:3C:4D:5E"},
                                           MacCase{"a seventh pair", "00:1A:2B:3C:4D:5E:6F"},
                                           MacCase{"a letter beyond F", "00:1A:2B:3C:4D:5G"},
                                           MacCase{"a path", "../00-1A-2B-3C-4D-5E"},
                                           MacCase{"blanks kept in the message", " 00:1A:2B:3C:4D "}),
                         test::NameMember());

TEST(CanonicalMacRejections, NullAndBlankAreArgumentErrorsToo)
{
    EXPECT_THROW(
        {
            try
            {
                TemplateRepository::SanitizeMac(std::nullopt);
            }
            catch (const runtime::ArgumentError& error)
            {
                EXPECT_STREQ(error.what(), "Value cannot be null. (Parameter 'mac')");
                throw;
            }
        },
        runtime::ArgumentError);
    for (const char* blank : {"", "   ", "\t\r\n"})
    {
        try
        {
            TemplateRepository::SanitizeMac(blank);
            ADD_FAILURE() << "accepted '" << blank << "'";
        }
        catch (const runtime::ArgumentError& error)
        {
            EXPECT_STREQ(error.what(),
                         "The value cannot be an empty string or composed entirely of whitespace.");
        }
    }
}

// ---- save, load, delete -----------------------------------------------------------------------

TEST_F(TemplateRepositoryTest, SavesUnderTheCanonicalNameAndKeepsTheMacAsGiven)
{
    const TemplateRepository repository = MakeRepository();
    const TemplateCacheEntry entry = Baseline("00:1a:2b:3c:4d:5e", "192.168.1.20");
    repository.SaveEntry(entry);

    std::vector<std::string> files;
    for (const auto& item : fs::directory_iterator(CacheDir()))
        files.push_back(item.path().filename().string());
    EXPECT_THAT(files, ElementsAre(FileName));
    EXPECT_NE(ReadFile(CacheDir() / FileName).find("\"mac\": \"00:1a:2b:3c:4d:5e\""), std::string::npos);

    for (const char* spelling : {"00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E", " 00.1a.2b.3c.4d.5e "})
    {
        const auto loaded = repository.LoadEntry(spelling);
        ASSERT_TRUE(loaded.has_value()) << spelling;
        EXPECT_EQ(loaded->Mac, "00:1a:2b:3c:4d:5e");
        EXPECT_EQ(loaded->CapturedAt, entry.CapturedAt);
        EXPECT_EQ(json::ToJson(loaded->Template), json::ToJson(entry.Template));
    }
    EXPECT_EQ(repository.PathFor("00:1a:2b:3c:4d:5e"), CacheDir() / FileName);
}

TEST_F(TemplateRepositoryTest, TheFileIsIndentedAsciiWithCrLfAndNoLineEndOrByteOrderMark)
{
    const TemplateRepository repository = MakeRepository();
    const TemplateCacheEntry entry = Baseline(Mac, "192.168.1.20");
    repository.SaveEntry(entry);

    const std::string text = ReadFile(CacheDir() / FileName);
    EXPECT_EQ(text, json::ToJson(entry, json::CoreJsonContext));
    EXPECT_TRUE(text.starts_with(
        "{\r\n  \"mac\": \"00:1A:2B:3C:4D:5E\",\r\n  \"template\": {\r\n    \"identity\": {\r\n"
        "      \"mac\": "))
        << text;
    EXPECT_TRUE(text.ends_with("\r\n  \"capturedAt\": \"2025-03-04T05:06:07.12\\u002B00:00\"\r\n}")) << text;
    EXPECT_TRUE(
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));

    // Every line break is CR LF, and every line is indented by whole levels of two spaces.
    std::size_t lines = 0;
    for (std::size_t start = 0; start < text.size();)
    {
        const std::size_t end = text.find("\r\n", start);
        const std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        const std::size_t indent = line.find_first_not_of(' ');
        EXPECT_EQ(indent % 2, 0u) << line;
        ++lines;
        start = end == std::string::npos ? text.size() : end + 2;
    }
    EXPECT_GT(lines, 20u);
}

TEST_F(TemplateRepositoryTest, SavingAgainReplacesTheFileAndALeftoverTemporaryFileIsOverwritten)
{
    const TemplateRepository repository = MakeRepository();
    repository.SaveEntry(Baseline(Mac, "192.168.1.20"));
    WriteFile(CacheDir() / (std::string(FileName) + ".tmp"), "{\"mac\": \"half wr");
    EXPECT_THAT(repository.ListCachedMacs(), ElementsAre("00-1A-2B-3C-4D-5E"));

    const TemplateCacheEntry newer = Baseline(Mac, "192.168.1.21", 60);
    repository.SaveEntry(newer);

    EXPECT_EQ(ReadFile(CacheDir() / FileName), json::ToJson(newer, json::CoreJsonContext));
    EXPECT_FALSE(fs::exists(CacheDir() / (std::string(FileName) + ".tmp")));
    EXPECT_THAT(repository.ListCachedMacs(), ElementsAre("00-1A-2B-3C-4D-5E"));
    EXPECT_EQ(repository.LoadEntry(Mac)->CapturedAt, newer.CapturedAt);
}

TEST_F(TemplateRepositoryTest, ASaveIsLoggedWithTheMacAndTheRoundTripCaptureTime)
{
    const TemplateRepository repository = MakeRepository();
    TemplateCacheEntry entry = Baseline("00:1a:2b:3c:4d:5e", "192.168.1.20");
    entry.CapturedAt = DateTimeOffset(entry.CapturedAt.ClockTicks() + 3, 60);
    repository.SaveEntry(entry);

    const auto entries = sink_->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].EventId, 1202);
    EXPECT_EQ(entries[0].EventName, "LogSaved");
    EXPECT_EQ(entries[0].Level, logging::LogLevel::Debug);
    EXPECT_EQ(entries[0].Category, "Quorvex.Orvik.Config");
    EXPECT_EQ(entries[0].Message,
              "Saved template cache for 00:1a:2b:3c:4d:5e captured at 2025-03-04T05:06:07.1200003+01:00");
}

TEST_F(TemplateRepositoryTest, AnEntryWithoutAUsableMacIsRefusedBeforeAnythingIsWritten)
{
    const TemplateRepository repository = MakeRepository();
    TemplateCacheEntry noMac = Baseline(Mac, "192.168.1.20");
    noMac.Mac.reset();
    EXPECT_THROW(repository.SaveEntry(noMac), runtime::ArgumentError);
    EXPECT_THROW(repository.SaveEntry(Baseline("not a mac", "192.168.1.20")), runtime::ArgumentError);
    EXPECT_TRUE(fs::is_empty(CacheDir()));
}

struct LoadCase
{
    std::string name;
    std::string content;
    // The entry's MAC when one is expected, else none.
    std::optional<std::string> mac;
    // The warning logged, or 0 for none.
    std::int32_t loggedId;
};

void PrintTo(const LoadCase& c, std::ostream* out)
{
    *out << c.name;
}

class TemplateCacheFileContent : public TemplateRepositoryTest, public ::testing::WithParamInterface<LoadCase>
{
};

TEST_P(TemplateCacheFileContent, LoadsAsExpected)
{
    const TemplateRepository repository = MakeRepository();
    WriteFile(CacheDir() / FileName, GetParam().content);

    const auto loaded = repository.LoadEntry(Mac);
    ASSERT_EQ(loaded.has_value(), GetParam().mac.has_value());
    if (loaded)
    {
        EXPECT_EQ(loaded->Mac, GetParam().mac);
    }
    if (GetParam().loggedId == 0)
    {
        EXPECT_TRUE(sink_->Entries().empty());
    }
    else
    {
        const auto entries = sink_->Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].EventId, GetParam().loggedId);
        EXPECT_EQ(entries[0].Level, logging::LogLevel::Warning);
        EXPECT_EQ(entries[0].Message,
                  "Template cache for " + std::string(Mac) +
                      " is corrupted JSON; treating as absent (next save will overwrite)");
        EXPECT_TRUE(entries[0].Exception.has_value());
    }
    // A corrupt file stays until the next save overwrites it.
    EXPECT_TRUE(fs::exists(CacheDir() / FileName));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateCacheFileContent,
    ::testing::Values(LoadCase{"an empty file is corrupt", "", std::nullopt, 1200},
                      LoadCase{"white space only is corrupt", " \r\n", std::nullopt, 1200},
                      LoadCase{"a truncated file is corrupt", R"({"mac": "00:1A:2B:3C:4D:5E", "templ)",
                               std::nullopt, 1200},
                      LoadCase{"JSON null is no entry and no warning", "null", std::nullopt, 0},
                      LoadCase{"a null capture time is corrupt",
                               R"({"mac": "00:1A:2B:3C:4D:5E", "capturedAt": null})", std::nullopt, 1200},
                      LoadCase{"a port without index is corrupt",
                               R"({"template": {"serialPorts": [{"baudRate": 9600}]}})", std::nullopt, 1200},
                      LoadCase{"an array is corrupt", "[]", std::nullopt, 1200},
                      LoadCase{"a byte order mark is corrupt", "\xEF\xBB\xBF{}", std::nullopt, 1200},
                      LoadCase{"a mac naming another device is returned as stored",
                               R"({"mac": "AA:BB:CC:DD:EE:FF"})", "AA:BB:CC:DD:EE:FF", 0}),
    test::NameMember());

TEST_F(TemplateRepositoryTest, AnEmptyObjectIsAnEntryWithoutMacOrTemplate)
{
    const TemplateRepository repository = MakeRepository();
    WriteFile(CacheDir() / FileName, "{}");
    const auto loaded = repository.LoadEntry(Mac);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->Mac, std::nullopt);
    EXPECT_EQ(loaded->Template, nullptr);
    EXPECT_EQ(loaded->CapturedAt, DateTimeOffset());
}

TEST_F(TemplateRepositoryTest, AMissingFileIsNoEntryWithoutAWarning)
{
    const TemplateRepository repository = MakeRepository();
    EXPECT_EQ(repository.LoadEntry(Mac), std::nullopt);
    EXPECT_TRUE(sink_->Entries().empty());
    EXPECT_THROW(repository.LoadEntry("notes"), runtime::ArgumentError);
}

TEST_F(TemplateRepositoryTest, AFifoAtTheNameIsAnIoErrorNotAHang)
{
    const TemplateRepository repository = MakeRepository();
    ASSERT_EQ(::mkfifo((CacheDir() / FileName).c_str(), 0600), 0);
    EXPECT_EQ(repository.LoadEntry(Mac), std::nullopt);
    EXPECT_THAT(LoggedIds(), ElementsAre(1201));
    EXPECT_EQ(sink_->Entries()[0].Message, "I/O error reading template cache for " + std::string(Mac));
}

TEST_F(TemplateRepositoryTest, DeletingRemovesTheFileOnceAndLeavesATemporaryFileAlone)
{
    const TemplateRepository repository = MakeRepository();
    EXPECT_FALSE(repository.DeleteEntry(Mac));
    repository.SaveEntry(Baseline(Mac, "192.168.1.20"));
    WriteFile(CacheDir() / (std::string(FileName) + ".tmp"), "x");

    EXPECT_TRUE(repository.DeleteEntry("00-1a-2b-3c-4d-5e"));
    EXPECT_FALSE(repository.DeleteEntry(Mac));
    EXPECT_EQ(repository.LoadEntry(Mac), std::nullopt);
    EXPECT_TRUE(fs::exists(CacheDir() / (std::string(FileName) + ".tmp")));
    EXPECT_THROW(repository.DeleteEntry("notes"), runtime::ArgumentError);
}

// ---- listing -----------------------------------------------------------------------------------

TEST_F(TemplateRepositoryTest, AStrayOrCorruptFileNeverBreaksListingOrLoadingTheOthers)
{
    const TemplateRepository repository = MakeRepository();
    repository.SaveEntry(Baseline("00:00:00:00:00:01", "10.0.0.1"));
    repository.SaveEntry(Baseline("00:00:00:00:00:02", "10.0.0.2"));
    WriteFile(CacheDir() / "00-00-00-00-00-03.json", "{\"mac\": ");
    WriteFile(CacheDir() / "notes.json", "{}");
    WriteFile(CacheDir() / ".json", "{}");
    WriteFile(CacheDir() / "readme.txt", "x");
    fs::create_directory(CacheDir() / "00-00-00-00-00-04.json");
    ASSERT_EQ(::mkfifo((CacheDir() / "00-00-00-00-00-05.json").c_str(), 0600), 0);
    fs::create_symlink(CacheDir() / "gone", CacheDir() / "00-00-00-00-00-06.json");

    const std::vector<std::string> macs = repository.ListCachedMacs();
    EXPECT_THAT(macs, UnorderedElementsAre("00-00-00-00-00-01", "00-00-00-00-00-02", "00-00-00-00-00-03"));
    const std::vector<std::int32_t> skipped = LoggedIds();
    EXPECT_EQ(std::count(skipped.begin(), skipped.end(), 1203), 5) << ::testing::PrintToString(skipped);

    sink_->Clear();
    std::vector<std::string> loaded;
    for (const std::string& mac : macs)
    {
        if (const auto entry = repository.LoadEntry(mac))
            loaded.push_back(*entry->Mac);
    }
    EXPECT_THAT(loaded, UnorderedElementsAre("00:00:00:00:00:01", "00:00:00:00:00:02"));
    EXPECT_THAT(LoggedIds(), ElementsAre(1200));
}

TEST_F(TemplateRepositoryTest, ListedNamesAreNotMadeCanonical)
{
    const TemplateRepository repository = MakeRepository();
    repository.SaveEntry(Baseline(Mac, "10.0.0.1"));
    WriteFile(CacheDir() / "aa-bb-cc-dd-ee-ff.json", json::ToJson(Baseline("aa:bb:cc:dd:ee:ff", "10.0.0.2")));

    EXPECT_THAT(repository.ListCachedMacs(), UnorderedElementsAre("00-1A-2B-3C-4D-5E", "aa-bb-cc-dd-ee-ff"));
    // Loading looks for the upper-case name, which a case-sensitive file system does not have.
    EXPECT_EQ(repository.LoadEntry("aa-bb-cc-dd-ee-ff"), std::nullopt);
}

TEST_F(TemplateRepositoryTest, AVanishedDirectoryReadsAsEmptyAndSavingFails)
{
    const TemplateRepository repository = MakeRepository();
    repository.SaveEntry(Baseline(Mac, "10.0.0.1"));
    fs::remove_all(CacheDir());

    EXPECT_TRUE(repository.ListCachedMacs().empty());
    EXPECT_EQ(repository.LoadEntry(Mac), std::nullopt);
    EXPECT_FALSE(repository.DeleteEntry(Mac));
    EXPECT_THROW(repository.SaveEntry(Baseline(Mac, "10.0.0.1")), fs::filesystem_error);
    EXPECT_TRUE(sink_->Entries().size() == 1u && sink_->Entries()[0].EventId == 1202);
}

// ---- the directory -------------------------------------------------------------------------------

TEST_F(TemplateRepositoryTest, TheDirectoryIsCreatedWithItsParentsAndATrailingSeparatorChangesNothing)
{
    const fs::path nested = temp_.Path() / "a" / "b" / "templates";
    const TemplateRepository repository(loggers_, nested.string() + "/", CacheFileOptions{});
    EXPECT_TRUE(fs::is_directory(nested));

    repository.SaveEntry(Baseline(Mac, "10.0.0.1"));
    EXPECT_TRUE(fs::is_regular_file(nested / FileName));
    const TemplateRepository plain(loggers_, nested.string(), CacheFileOptions{});
    EXPECT_THAT(plain.ListCachedMacs(), ElementsAre("00-1A-2B-3C-4D-5E"));
    EXPECT_TRUE(plain.LoadEntry(Mac).has_value());
}

TEST_F(TemplateRepositoryTest, TheContainersConstructorTakesTheTemplateDirectoryOverride)
{
    // The override is process-wide; ctest runs each case in a process of its own.
    const fs::path overridden = temp_.Path() / "config" / "templates";
    service::PathOverrides::Process().SetTemplateDir(overridden.string());
    const TemplateRepository repository(loggers_);
    EXPECT_EQ(repository.CacheDirectory(), overridden);
    EXPECT_TRUE(fs::is_directory(overridden));
}

TEST_F(TemplateRepositoryTest, ADirectoryThatCannotBeCreatedFailsTheConstruction)
{
    WriteFile(temp_.Path() / "file", "x");
    EXPECT_THROW(
        TemplateRepository(loggers_, (temp_.Path() / "file" / "templates").string(), CacheFileOptions{}),
        fs::filesystem_error);
    EXPECT_THROW(TemplateRepository(loggers_, (temp_.Path() / "file").string(), CacheFileOptions{}),
                 fs::filesystem_error);
}

// Restores the working directory the test changed.
class WorkingDirectory
{
public:
    explicit WorkingDirectory(const fs::path& path) : previous_(fs::current_path())
    {
        fs::current_path(path);
    }
    ~WorkingDirectory() { fs::current_path(previous_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    fs::path previous_;
};

TEST_F(TemplateRepositoryTest, ARelativeDirectoryIsNotFollowedElsewhereWhenTheWorkingDirectoryChanges)
{
    fs::create_directories(temp_.Path() / "first");
    fs::create_directories(temp_.Path() / "second");
    std::optional<TemplateRepository> repository;
    {
        const WorkingDirectory first(temp_.Path() / "first");
        repository.emplace(loggers_, "relative-cache", CacheFileOptions{});
        repository->SaveEntry(Baseline(Mac, "10.0.0.1"));
    }
    const WorkingDirectory second(temp_.Path() / "second");
    try
    {
        repository->LoadEntry(Mac);
        FAIL() << "loaded from another directory";
    }
    catch (const runtime::OrvikError& error)
    {
        EXPECT_STREQ(
            error.what(),
            "Resolved path 'relative-cache/00-1A-2B-3C-4D-5E.json' is outside the template cache directory.");
    }
    EXPECT_THROW(repository->SaveEntry(Baseline(Mac, "10.0.0.1")), runtime::OrvikError);
    EXPECT_FALSE(fs::exists(temp_.Path() / "second" / "relative-cache"));
}

// ---- safe replacement ---------------------------------------------------------------------------

TEST_F(TemplateRepositoryTest, ALinkPlantedAtTheTemporaryNameIsNotFollowed)
{
    const TemplateRepository repository = MakeRepository();
    const fs::path victim = temp_.Path() / "precious";
    WriteFile(victim, "precious");
    const fs::path temporary = CacheDir() / (std::string(FileName) + ".tmp");
    fs::create_symlink(victim, temporary);

    const TemplateCacheEntry entry = Baseline(Mac, "10.0.0.1");
    repository.SaveEntry(entry);

    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(CacheDir() / FileName)));
    EXPECT_EQ(ReadFile(CacheDir() / FileName), json::ToJson(entry, json::CoreJsonContext));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));

    // A dangling link is not followed either: nothing appears where it points.
    const fs::path nowhere = temp_.Path() / "created-through-link";
    fs::create_symlink(nowhere, temporary);
    repository.SaveEntry(entry);
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
}

// Waits for one byte on `fd` until the deadline; false on time-out or end of file.
bool AwaitByte(int fd, int timeoutMs)
{
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, timeoutMs) != 1)
        return false;
    char byte = 0;
    return ::read(fd, &byte, 1) == 1;
}

TEST_F(TemplateRepositoryTest, AWriterKilledBeforeTheRenameLeavesThePreviousFileIntact)
{
    const TemplateRepository repository = MakeRepository();
    const TemplateCacheEntry previous = Baseline(Mac, "10.0.0.1");
    repository.SaveEntry(previous);
    const std::string previousText = ReadFile(CacheDir() / FileName);
    const TemplateCacheEntry next = Baseline(Mac, "10.0.0.2", 3600);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0)
    {
        // The writer: saves the next entry and stops for good once the temporary file is
        // complete, until the test kills it there.
        ::close(ready[0]);
        CacheFileOptions options;
        options.BeforeReplace = [&](const fs::path&)
        {
            const char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(2);
            for (;;)
                ::pause();
        };
        try
        {
            TemplateRepository(loggers_, CacheDir().string(), options).SaveEntry(next);
        }
        catch (...)
        {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    const bool reachedRename = AwaitByte(ready[0], 10'000);
    ::close(ready[0]);
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(reachedRename) << "the writer never got to the rename within 10 s";
    ASSERT_TRUE(WIFSIGNALED(status));

    const fs::path temporary = CacheDir() / (std::string(FileName) + ".tmp");
    EXPECT_EQ(ReadFile(temporary), json::ToJson(next, json::CoreJsonContext));
    EXPECT_EQ(ReadFile(CacheDir() / FileName), previousText);
    EXPECT_EQ(repository.LoadEntry(Mac)->CapturedAt, previous.CapturedAt);
    EXPECT_THAT(repository.ListCachedMacs(), ElementsAre("00-1A-2B-3C-4D-5E"));

    // The next save takes over the leftover.
    repository.SaveEntry(next);
    EXPECT_EQ(repository.LoadEntry(Mac)->CapturedAt, next.CapturedAt);
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(TemplateRepositoryTest, LoadsDuringSavesSeeTheOldFileOrTheNewOneNeverPartOfOne)
{
    const TemplateRepository repository = MakeRepository();
    const TemplateCacheEntry first = Baseline(Mac, "10.0.0.1");
    const TemplateCacheEntry second = Baseline(Mac, "10.0.0.2", 60);
    repository.SaveEntry(first);

    std::atomic<bool> saving{true};
    std::thread saver(
        [&]
        {
            for (int i = 0; i < 100; ++i)
                repository.SaveEntry(i % 2 == 0 ? second : first);
            saving = false;
        });
    int loads = 0;
    int torn = 0;
    while (saving)
    {
        const auto loaded = repository.LoadEntry(Mac);
        if (!loaded || (loaded->CapturedAt != first.CapturedAt && loaded->CapturedAt != second.CapturedAt))
            ++torn;
        ++loads;
    }
    saver.join();
    EXPECT_EQ(torn, 0) << "of " << loads << " loads";
    for (const auto& entry : sink_->Entries())
        EXPECT_EQ(entry.EventId, 1202) << entry.Message;
}

TEST_F(TemplateRepositoryTest, AFailedReplaceLeavesThePreviousFileAndNoTemporaryFile)
{
    CacheFileOptions options;
    options.BeforeReplace = [](const fs::path&) { throw std::runtime_error("disk pulled"); };
    const TemplateRepository failing = MakeRepository(options);
    const TemplateRepository repository = MakeRepository();
    repository.SaveEntry(Baseline(Mac, "10.0.0.1"));
    const std::string previousText = ReadFile(CacheDir() / FileName);

    EXPECT_THROW(failing.SaveEntry(Baseline(Mac, "10.0.0.2", 60)), std::runtime_error);
    EXPECT_EQ(ReadFile(CacheDir() / FileName), previousText);
    EXPECT_FALSE(fs::exists(CacheDir() / (std::string(FileName) + ".tmp")));
}

// ---- ownership under sudo -------------------------------------------------------------------------

std::optional<FileOwner> Nobody()
{
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        return std::nullopt;
    return FileOwner{nobody->pw_uid, nobody->pw_gid};
}

TEST(InvokingUser, IsTheSudoUserOnlyWhenRunningAsRootForAnotherKnownUser)
{
    const auto nobody = Nobody();
    ASSERT_TRUE(nobody.has_value()) << "the test needs the user 'nobody'";

    const auto owner = InvokingUserOwner(true, "nobody");
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->Uid, nobody->Uid);
    EXPECT_EQ(owner->Gid, nobody->Gid);

    EXPECT_FALSE(InvokingUserOwner(false, "nobody").has_value());
    EXPECT_FALSE(InvokingUserOwner(true, std::nullopt).has_value());
    EXPECT_FALSE(InvokingUserOwner(true, " ").has_value());
    EXPECT_FALSE(InvokingUserOwner(true, "no-such-user-orvik").has_value());
    EXPECT_FALSE(InvokingUserOwner(true, "root").has_value());
}

TEST_F(TemplateRepositoryTest, NewDirectoriesAndFilesBelongToTheInvokingUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files away needs root";
    const auto nobody = Nobody();
    ASSERT_TRUE(nobody.has_value());

    const fs::path existing = temp_.Path() / "cache";
    fs::create_directory(existing);
    const fs::path nested = existing / "qx-orvik" / "templates";
    const TemplateRepository repository(loggers_, nested.string(), CacheFileOptions{nobody, {}});
    repository.SaveEntry(Baseline(Mac, "10.0.0.1"));

    const auto ownerOf = [](const fs::path& path)
    {
        struct stat status
        {
        };
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return status.st_uid;
    };
    EXPECT_EQ(ownerOf(existing), 0u);
    EXPECT_EQ(ownerOf(existing / "qx-orvik"), nobody->Uid);
    EXPECT_EQ(ownerOf(nested), nobody->Uid);
    EXPECT_EQ(ownerOf(nested / FileName), nobody->Uid);
}

// 0 when LoadEntry let a denied access through to the caller, 1 when it returned, 2 for any
// other failure.
int LoadOutcome(const TemplateRepository& repository)
{
    try
    {
        repository.LoadEntry(Mac);
        return 1;
    }
    catch (const fs::filesystem_error& error)
    {
        return error.code() == std::errc::permission_denied ? 0 : 2;
    }
    catch (...)
    {
        return 2;
    }
}

TEST_F(TemplateRepositoryTest, ADeniedReadReachesTheCallerInsteadOfCountingAsNoEntry)
{
    const TemplateRepository repository = MakeRepository();
    repository.SaveEntry(Baseline(Mac, "10.0.0.1"));
    sink_->Clear();
    fs::permissions(CacheDir() / FileName, fs::perms::none);

    if (::geteuid() != 0)
    {
        EXPECT_EQ(LoadOutcome(repository), 0);
        EXPECT_TRUE(sink_->Entries().empty());
        return;
    }
    // Root reads anything: the load runs as 'nobody' in a child, which may pass the directories
    // but not open the file.
    const auto nobody = Nobody();
    ASSERT_TRUE(nobody.has_value()) << "the test needs the user 'nobody'";
    fs::permissions(temp_.Path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(CacheDir(), fs::perms::owner_all | fs::perms::others_exec);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::setgid(nobody->Gid) != 0 || ::setuid(nobody->Uid) != 0)
            ::_exit(3);
        ::_exit(LoadOutcome(repository) + (sink_->Entries().empty() ? 0 : 10));
    }
    int status = 0;
    pid_t waited = 0;
    for (int polls = 0; polls < 1000 && (waited = ::waitpid(child, &status, WNOHANG)) == 0; ++polls)
        ::poll(nullptr, 0, 10);
    if (waited == 0)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the loading child did not finish within 10 s";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: returned as if absent, 2: another error, 3: could not become "
                                         "nobody, 10 and more: logged";
}

} // namespace
} // namespace orvik::access

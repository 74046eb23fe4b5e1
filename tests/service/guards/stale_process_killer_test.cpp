#include "service/guards/StaleProcessKiller.h"

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using namespace orvik::service;
using namespace std::chrono_literals;

constexpr std::int32_t SelfPid = 100;

// Everything the cleanup did, in order: written lines, kills, waits and handle releases.
using EventLog = std::vector<std::string>;

struct FakeProcessSetup
{
    std::int32_t Pid;
    int KillErrno = 0;
};

class FakeProcess final : public IProcessHandle
{
public:
    FakeProcess(FakeProcessSetup setup, EventLog& log) : setup_(setup), log_(log) {}
    ~FakeProcess() override { log_.push_back("release " + std::to_string(setup_.Pid)); }

    std::int32_t Id() const override { return setup_.Pid; }

    void Kill() override
    {
        if (setup_.KillErrno != 0)
            throw std::system_error(setup_.KillErrno, std::generic_category());
        log_.push_back("kill " + std::to_string(setup_.Pid));
    }

    bool WaitForExit(std::chrono::steady_clock::time_point deadline) override
    {
        const bool bounded = deadline <= std::chrono::steady_clock::now() + 50ms;
        log_.push_back("wait " + std::to_string(setup_.Pid) + (bounded ? " bounded" : " unbounded"));
        return false;
    }

private:
    FakeProcessSetup setup_;
    EventLog& log_;
};

class FakeProcessTable final : public IProcessTable
{
public:
    FakeProcessTable(std::vector<FakeProcessSetup> processes, int listErrno, EventLog& log)
        : processes_(std::move(processes)), listErrno_(listErrno), log_(log)
    {
    }

    std::int32_t CurrentProcessId() const override { return SelfPid; }

    std::vector<std::unique_ptr<IProcessHandle>> GetProcessesByName(std::string_view name) override
    {
        EXPECT_EQ(name, "qx-orvik-tandle");
        if (listErrno_ != 0)
            throw std::system_error(listErrno_, std::generic_category());
        std::vector<std::unique_ptr<IProcessHandle>> found;
        for (const FakeProcessSetup& setup : processes_)
            found.push_back(std::make_unique<FakeProcess>(setup, log_));
        return found;
    }

private:
    std::vector<FakeProcessSetup> processes_;
    int listErrno_;
    EventLog& log_;
};

struct CleanupCase
{
    const char* Name;
    std::vector<FakeProcessSetup> Processes;
    int ListErrno;
    // The writer fails on lines beginning with this text.
    std::string FailingLinePrefix;
    EventLog Expected;
};

const std::vector<CleanupCase> CleanupCases = {
    {"TwoStaleInstancesBesideItself",
     {{11}, {SelfPid}, {12}},
     0,
     "",
     {"release " + std::to_string(SelfPid), "line [StaleProcessKiller] Killing stale tandle (PID 11)",
      "kill 11", "line [StaleProcessKiller] Killing stale tandle (PID 12)", "kill 12", "wait 11 bounded",
      "release 11", "wait 12 bounded", "release 12", "line [StaleProcessKiller] Killed 2 stale instance(s)"}},
    {"AloneWritesNothing", {{SelfPid}}, 0, "", {"release " + std::to_string(SelfPid)}},
    {"KillFailureIsReportedAndCounted",
     {{11, EPERM}, {12}},
     0,
     "",
     {"line [StaleProcessKiller] Killing stale tandle (PID 11)",
      "line [StaleProcessKiller] Failed to kill PID 11: Operation not permitted", "release 11",
      "line [StaleProcessKiller] Killing stale tandle (PID 12)", "kill 12", "wait 12 bounded", "release 12",
      "line [StaleProcessKiller] Killed 2 stale instance(s)"}},
    {"FailedLineWriteSkipsTheKill",
     {{11}},
     0,
     "[StaleProcessKiller] Killing",
     {"line [StaleProcessKiller] Failed to kill PID 11: standard error closed", "release 11",
      "line [StaleProcessKiller] Killed 1 stale instance(s)"}},
    {"ListingFailureIsReported",
     {},
     EACCES,
     "",
     {"line [StaleProcessKiller] Error scanning for stale processes: Permission denied"}},
};

class StaleProcessKillerCleanup : public testing::TestWithParam<CleanupCase>
{
protected:
    // Notes each line in the log, failing on the lines the case names.
    static StaleProcessKiller::LineWriter Writer(const CleanupCase& c, EventLog& log)
    {
        return [&c, &log](std::string_view line)
        {
            if (!c.FailingLinePrefix.empty() && line.starts_with(c.FailingLinePrefix))
                throw std::runtime_error("standard error closed");
            log.push_back("line " + std::string(line));
        };
    }
};

TEST_P(StaleProcessKillerCleanup, WritesKillsWaitsAndReleasesInOrder)
{
    const CleanupCase& c = GetParam();
    EventLog log;
    FakeProcessTable table(c.Processes, c.ListErrno, log);
    StaleProcessKiller::KillStaleInstances(table, Writer(c, log), 10ms);

    EXPECT_THAT(log, testing::ElementsAreArray(c.Expected));
}

// The listing taken ahead, on a thread of its own, leads to the very same lines, kills and waits.
TEST_P(StaleProcessKillerCleanup, DoesTheSameWithTheListingTakenAhead)
{
    const CleanupCase& c = GetParam();
    EventLog log;
    PrefetchedProcessTable table(std::make_unique<FakeProcessTable>(c.Processes, c.ListErrno, log),
                                 "qx-orvik-tandle");
    StaleProcessKiller::KillStaleInstances(table, Writer(c, log), 10ms);

    EXPECT_THAT(log, testing::ElementsAreArray(c.Expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleProcessKillerCleanup, testing::ValuesIn(CleanupCases),
                         [](const testing::TestParamInfo<CleanupCase>& info) { return info.param.Name; });

TEST(StaleProcessKiller, NeverFailsWhenEvenTheErrorLineCannotBeWritten)
{
    EventLog log;
    FakeProcessTable table({}, EIO, log);
    const auto failingWriter = [](std::string_view) { throw std::runtime_error("standard error closed"); };

    EXPECT_NO_THROW(StaleProcessKiller::KillStaleInstances(table, failingWriter, 10ms));
}

struct NameCase
{
    const char* Name;
    ProcessNameEvidence Evidence;
    bool Matches;
};

const std::vector<NameCase> NameCases = {
    {"Executable", {"qx-orvik-tandle", "/opt/quorvex/qx-orvik-tandle", "qx-orvik-tandle"}, true},
    {"ReplacedExecutable", {"qx-orvik-tandle", "/opt/quorvex/qx-orvik-tandle (deleted)", std::nullopt}, true},
    {"LongerNameCutToTheSameTaskName",
     {"qx-orvik-tandle", "/opt/quorvex/qx-orvik-tandle-helper", "x"},
     false},
    {"OtherExecutableRenamedItsTask", {"qx-orvik-tandle", "/usr/bin/python3", "qx-orvik-tandle"}, false},
    {"OtherTaskName", {"bash", "/opt/quorvex/qx-orvik-tandle", "qx-orvik-tandle"}, false},
    {"OtherUsersProcessByFirstArgument",
     {"qx-orvik-tandle", std::nullopt, "/opt/quorvex/qx-orvik-tandle"},
     true},
    {"OtherUsersLongerFirstArgument", {"qx-orvik-tandle", std::nullopt, "./qx-orvik-tandle-helper"}, false},
    {"OnlyTheTaskNameIsKnown", {"qx-orvik-tandle", std::nullopt, std::nullopt}, true},
};

class ProcessNameMatching : public testing::TestWithParam<NameCase>
{
};

TEST_P(ProcessNameMatching, DecidesByTheFullestNameAvailable)
{
    EXPECT_EQ(IsProcessNamed(GetParam().Evidence, "qx-orvik-tandle"), GetParam().Matches);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessNameMatching, testing::ValuesIn(NameCases),
                         [](const testing::TestParamInfo<NameCase>& info) { return info.param.Name; });

// Records which names were asked for and on which thread.
class RecordingProcessTable final : public IProcessTable
{
public:
    struct Call
    {
        std::string Name;
        std::thread::id Thread;
    };

    explicit RecordingProcessTable(std::vector<Call>& calls) : calls_(calls) {}
    std::int32_t CurrentProcessId() const override { return SelfPid; }
    std::vector<std::unique_ptr<IProcessHandle>> GetProcessesByName(std::string_view name) override
    {
        calls_.push_back({std::string(name), std::this_thread::get_id()});
        return {};
    }

private:
    std::vector<Call>& calls_;
};

TEST(PrefetchedProcessTable, ListsItsNameOnceOnAThreadOfItsOwnAndAsksTheSourceForAnythingElse)
{
    std::vector<RecordingProcessTable::Call> calls;
    {
        PrefetchedProcessTable table(std::make_unique<RecordingProcessTable>(calls), "qx-orvik-tandle");
        EXPECT_TRUE(table.GetProcessesByName("qx-orvik-tandle").empty());
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_NE(calls[0].Thread, std::this_thread::get_id()) << "the listing ran on the caller's thread";

        (void)table.GetProcessesByName("qx-orvik-tandle");
        (void)table.GetProcessesByName("other");
        EXPECT_EQ(table.CurrentProcessId(), SelfPid);
    }
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].Name, "qx-orvik-tandle");
    EXPECT_EQ(calls[1].Thread, std::this_thread::get_id()) << "a second look handed over a stale listing";
    EXPECT_EQ(calls[2].Name, "other");
}

TEST(PrefetchedProcessTable, EndsCleanlyWhenItsListingIsNeverAskedFor)
{
    EventLog log;
    {
        PrefetchedProcessTable table(std::make_unique<FakeProcessTable>(
                                         std::vector<FakeProcessSetup>{{11}, {12}}, 0, log),
                                     "qx-orvik-tandle");
    }
    // The handles found are released, none killed.
    EXPECT_THAT(log, testing::UnorderedElementsAre("release 11", "release 12"));
}

TEST(ProcfsProcessTable, ListsTheCallerByItsFullExecutableName)
{
    ProcfsProcessTable table;
    // The test executable's name is longer than the kernel's 15-byte task name.
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
    ASSERT_GT(length, 0);
    self.resize(static_cast<std::size_t>(length));
    const std::string name = self.substr(self.rfind('/') + 1);
    ASSERT_GT(name.size(), 15u);

    std::vector<std::int32_t> ids;
    for (const auto& process : table.GetProcessesByName(name))
        ids.push_back(process->Id());

    EXPECT_THAT(ids, testing::Contains(table.CurrentProcessId()));
    EXPECT_THAT(table.GetProcessesByName(name.substr(0, 15)), testing::IsEmpty());
}

} // namespace

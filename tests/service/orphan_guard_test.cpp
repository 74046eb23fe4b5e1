#include "service/guards/OrphanGuard.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/runtime/IoRuntime.h"

namespace
{

using namespace orvik::service;
using namespace orvik::runtime;
using namespace std::chrono_literals;

constexpr std::int32_t ParentPid = 4242;

// What the guard did to the world.
struct GuardTrace
{
    std::mutex Lock;
    int Lookups = 0;
    std::vector<std::string> Lines;
    std::vector<int> ExitCodes;
};

// Answers lookups from a script: true (running), false (gone) or an errno to fail with.
using LookupAnswer = std::variant<bool, int>;

OrphanGuardEnvironment FakeEnvironment(GuardTrace& trace, std::vector<LookupAnswer> answers,
                                       std::chrono::steady_clock::duration interval,
                                       CancellationSource* cancelWhenAnswersRunOut = nullptr)
{
    OrphanGuardEnvironment environment;
    environment.PollInterval = interval;
    environment.IsProcessRunning = [&trace, answers, cancelWhenAnswersRunOut](std::int32_t pid)
    {
        EXPECT_EQ(pid, ParentPid);
        std::size_t index = 0;
        {
            std::lock_guard lock(trace.Lock);
            index = static_cast<std::size_t>(trace.Lookups++);
        }
        if (index >= answers.size())
        {
            if (cancelWhenAnswersRunOut != nullptr)
                cancelWhenAnswersRunOut->Cancel();
            return true;
        }
        if (const int* error = std::get_if<int>(&answers[index]))
            throw std::system_error(*error, std::generic_category());
        return std::get<bool>(answers[index]);
    };
    environment.WriteLine = [&trace](std::string_view line)
    {
        std::lock_guard lock(trace.Lock);
        trace.Lines.emplace_back(line);
    };
    environment.EndProcess = [&trace](int code)
    {
        std::lock_guard lock(trace.Lock);
        trace.ExitCodes.push_back(code);
    };
    return environment;
}

struct GuardCase
{
    const char* Name;
    std::vector<LookupAnswer> Answers;
    int ExpectedLookups;
    bool ExpectedExit;
};

const std::vector<GuardCase> GuardCases = {
    {"ParentGoneAtFirstCheck", {false}, 1, true},
    {"ParentGoneAfterSomeChecks", {true, true, false}, 3, true},
    {"LookupFailureEndsTheWatchQuietly", {true, EIO}, 2, false},
};

class OrphanGuardWatch : public testing::TestWithParam<GuardCase>
{
};

TEST_P(OrphanGuardWatch, EndsTheProcessOnlyWhenTheParentIsGone)
{
    const GuardCase& c = GetParam();
    IoRuntime runtime(2);
    runtime.Start();
    CancellationSource service;
    GuardTrace trace;

    RunSync(runtime,
            OrphanGuard::StartAsync(ParentPid, service.Token(), FakeEnvironment(trace, c.Answers, 1ms)));

    EXPECT_EQ(trace.Lookups, c.ExpectedLookups);
    if (c.ExpectedExit)
    {
        EXPECT_THAT(trace.Lines,
                    testing::ElementsAre("[OrphanGuard] Parent process gone \u2014 shutting down"));
        EXPECT_THAT(trace.ExitCodes, testing::ElementsAre(0));
    }
    else
    {
        EXPECT_THAT(trace.Lines, testing::IsEmpty());
        EXPECT_THAT(trace.ExitCodes, testing::IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OrphanGuardWatch, testing::ValuesIn(GuardCases),
                         [](const testing::TestParamInfo<GuardCase>& info) { return info.param.Name; });

TEST(OrphanGuard, ServiceTokenEndsTheWatchQuietly)
{
    IoRuntime runtime(2);
    runtime.Start();
    GuardTrace trace;

    // Cancelled between checks: the parent keeps running until the shutdown.
    CancellationSource between;
    RunSync(runtime, OrphanGuard::StartAsync(ParentPid, between.Token(),
                                             FakeEnvironment(trace, {true, true}, 1ms, &between)));
    EXPECT_EQ(trace.Lookups, 3);

    // Cancelled during a wait far longer than the test.
    CancellationSource during;
    during.CancelAfter(runtime.Executor(), 20ms);
    RunSync(runtime, OrphanGuard::StartAsync(ParentPid, during.Token(), FakeEnvironment(trace, {false}, 1h)));

    EXPECT_EQ(trace.Lookups, 3);
    EXPECT_THAT(trace.Lines, testing::IsEmpty());
    EXPECT_THAT(trace.ExitCodes, testing::IsEmpty());
}

TEST(OrphanGuard, LooksProcessesUpBySignalZero)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    EXPECT_TRUE(OrphanGuard::IsProcessRunning(static_cast<std::int32_t>(::getpid())));
    // As a normal user this is EPERM, which still means the process exists.
    EXPECT_TRUE(OrphanGuard::IsProcessRunning(1));
    EXPECT_FALSE(OrphanGuard::IsProcessRunning(static_cast<std::int32_t>(child)));
    // Signal 0 would reach a whole process group for these, which always exists.
    EXPECT_FALSE(OrphanGuard::IsProcessRunning(0));
    EXPECT_FALSE(OrphanGuard::IsProcessRunning(-1));
}

} // namespace

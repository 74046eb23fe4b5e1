#include "service/runtime/IoRuntime.h"

#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "service/runtime/Errors.h"

namespace
{

namespace asio = boost::asio;
using orvik::runtime::ArgumentError;
using orvik::runtime::IoRuntime;
using orvik::runtime::RunSync;
using orvik::runtime::StartAndRunSync;

TEST(IoRuntime, DefaultPoolHasTwoToFourThreads)
{
    EXPECT_GE(IoRuntime::DefaultThreadCount(), 2u);
    EXPECT_LE(IoRuntime::DefaultThreadCount(), 4u);
    EXPECT_EQ(IoRuntime().ThreadCount(), IoRuntime::DefaultThreadCount());
}

TEST(IoRuntime, RunsHandlersOnEveryPoolThread)
{
    constexpr std::size_t threads = 3;
    IoRuntime runtime(threads);
    runtime.Start();
    std::mutex mutex;
    std::set<std::thread::id> seen;
    // Each handler holds its thread until all have started, so each one runs on a thread of its own.
    std::latch allRunning(threads);
    for (std::size_t i = 0; i < threads; ++i)
    {
        asio::post(runtime.Executor(),
                   [&]
                   {
                       {
                           std::lock_guard lock(mutex);
                           seen.insert(std::this_thread::get_id());
                       }
                       allRunning.arrive_and_wait();
                   });
    }
    allRunning.wait();
    runtime.Stop();
    runtime.Join();

    EXPECT_EQ(seen.size(), threads);
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
    EXPECT_FALSE(runtime.IsRunning());
}

TEST(IoRuntime, RunSyncReturnsTheResultOrRethrows)
{
    IoRuntime runtime(2);
    runtime.Start();

    EXPECT_EQ(RunSync(runtime, []() -> asio::awaitable<int> { co_return 5; }()), 5);
    EXPECT_THROW(RunSync(runtime,
                         []() -> asio::awaitable<void>
                         {
                             throw ArgumentError("bad");
                             co_return;
                         }()),
                 ArgumentError);
}

TEST(IoRuntime, StartAndRunSyncStartsThePoolAndRunsTheCoroutineOnIt)
{
    IoRuntime runtime(3);
    ASSERT_FALSE(runtime.IsRunning());
    const auto caller = std::this_thread::get_id();

    const auto ranOn = StartAndRunSync(runtime, []() -> asio::awaitable<std::thread::id>
                                       { co_return std::this_thread::get_id(); }());

    EXPECT_NE(ranOn, caller);
    EXPECT_TRUE(runtime.IsRunning());
    // Started once: the pool is the one the coroutine ran on, and later calls find it running.
    EXPECT_THROW(StartAndRunSync(runtime,
                                 []() -> asio::awaitable<void>
                                 {
                                     throw ArgumentError("bad");
                                     co_return;
                                 }()),
                 ArgumentError);
    EXPECT_EQ(RunSync(runtime, []() -> asio::awaitable<int> { co_return 5; }()), 5);
}

TEST(IoRuntime, CanBeStartedAgainAfterStopAndJoin)
{
    IoRuntime runtime(1);
    runtime.Start();
    runtime.Start();
    EXPECT_TRUE(runtime.IsRunning());
    runtime.Stop();
    runtime.Join();

    runtime.Start();
    EXPECT_EQ(RunSync(runtime, []() -> asio::awaitable<int> { co_return 9; }()), 9);
}

TEST(IoRuntime, HandlerExceptionDoesNotStopThePool)
{
    IoRuntime runtime(1);
    runtime.Start();
    testing::internal::CaptureStderr();
    asio::post(runtime.Executor(), [] { throw std::runtime_error("stray"); });

    EXPECT_EQ(RunSync(runtime, []() -> asio::awaitable<int> { co_return 3; }()), 3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("stray"), std::string::npos);
}

TEST(IoRuntime, DestructorStopsAndJoinsARunningPool)
{
    auto runtime = std::make_unique<IoRuntime>(2);
    runtime->Start();
    runtime.reset();
    SUCCEED();
}

} // namespace

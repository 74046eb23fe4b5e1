// The coroutine lock: first come first served, no thread blocked, a cancelled wait leaves it.
#include "service/runtime/AsyncMutex.h"
#include "service/runtime/IoRuntime.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace orvik::runtime
{
namespace
{

namespace asio = boost::asio;
using namespace std::chrono_literals;

class AsyncMutexTest : public testing::Test
{
protected:
    AsyncMutexTest() { runtime_.Start(); }
    ~AsyncMutexTest() override
    {
        runtime_.Stop();
        runtime_.Join();
    }

    IoRuntime runtime_{2};
};

asio::awaitable<void> Hold(AsyncMutex& mutex, std::mutex& traceMutex, std::vector<std::string>& trace,
                           std::string name, std::chrono::milliseconds work)
{
    auto guard = co_await mutex.LockAsync();
    {
        std::lock_guard lock(traceMutex);
        trace.push_back(name + "+");
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, work);
    co_await timer.async_wait(asio::use_awaitable);
    std::lock_guard lock(traceMutex);
    trace.push_back(name + "-");
}

TEST_F(AsyncMutexTest, HoldersNeverOverlapAndWaitersAreServedInArrivalOrder)
{
    AsyncMutex mutex;
    auto first = mutex.TryLock();
    ASSERT_TRUE(first);
    std::mutex traceMutex;
    std::vector<std::string> trace;
    std::vector<std::future<void>> done;
    // Started one after the other on one strand, so they queue up in this order.
    const auto strand = asio::make_strand(runtime_.Executor());
    for (const char* name : {"a", "b", "c"})
        done.push_back(asio::co_spawn(strand, Hold(mutex, traceMutex, trace, name, 5ms), asio::use_future));
    asio::co_spawn(strand, []() -> asio::awaitable<void> { co_return; }, asio::use_future).wait_for(5s);
    first->Unlock();
    for (auto& future : done)
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(trace, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
    EXPECT_FALSE(mutex.IsLocked());
}

TEST_F(AsyncMutexTest, ACancelledWaitEndsWithoutTheLockAndTheNextWaiterStillGetsIt)
{
    AsyncMutex mutex;
    auto held = mutex.TryLock();
    ASSERT_TRUE(held);
    asio::cancellation_signal cancel;
    auto cancelled = asio::co_spawn(
        runtime_.Executor(), [&]() -> asio::awaitable<void> { co_await mutex.LockAsync(); },
        asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    std::promise<bool> later;
    asio::co_spawn(runtime_.Executor(),
                   [&]() -> asio::awaitable<void>
                   {
                       auto guard = co_await mutex.LockAsync();
                       later.set_value(true);
                   },
                   asio::detached);
    ASSERT_EQ(cancelled.wait_for(50ms), std::future_status::timeout) << "the wait ended while the lock was held";
    asio::post(runtime_.Executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(cancelled.get(), boost::system::system_error);
    held->Unlock();
    auto got = later.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(got.get());
}

} // namespace
} // namespace orvik::runtime

// Blocking jobs on threads of their own: the I/O pool stays free while a job holds its thread, the
// awaiting coroutine gets the job's result or exception back on its own executor, a job handed
// over always runs to its end, the pool's end finishes what it was given, and no thread is made
// before the first job.
#include "service/runtime/BlockingPool.h"

#include "support/RuntimeTest.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace
{

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvik::runtime::BlockingPool;

constexpr auto Deadline = 10s;

// A job's gate: the job waits until the test opens it, or gives up at the deadline so that a
// failing test ends instead of hanging.
struct Gate
{
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    std::promise<void> enteredPromise;
    std::future<void> entered = enteredPromise.get_future();

    void Wait()
    {
        enteredPromise.set_value();
        (void)open.wait_for(Deadline);
    }
};

// Where a job ran and where its awaiter resumed.
struct Threads
{
    std::thread::id job;
    std::thread::id resumed;
};

// One I/O thread, so that "the I/O thread" names one thread.
class BlockingPoolTest : public orvik::test::RuntimeTest
{
protected:
    BlockingPoolTest() : RuntimeTest(1) {}

    // The I/O pool's one thread.
    std::thread::id IoThread()
    {
        std::promise<std::thread::id> id;
        asio::post(runtime_.Executor(), [&] { id.set_value(std::this_thread::get_id()); });
        return id.get_future().get();
    }

    BlockingPool pool_{2};
};

TEST_F(BlockingPoolTest, AJobThatHoldsItsThreadLeavesTheIoThreadFreeAndItsAwaiterResumesThere)
{
    const std::thread::id ioThread = IoThread();
    Gate gate;
    auto awaiter = asio::co_spawn(
        runtime_.Executor(),
        [&]() -> asio::awaitable<Threads>
        {
            Threads threads;
            threads.job = co_await pool_.RunAsync(
                [&]
                {
                    gate.Wait();
                    return std::this_thread::get_id();
                });
            threads.resumed = std::this_thread::get_id();
            co_return threads;
        },
        asio::use_future);
    ASSERT_EQ(gate.entered.wait_for(Deadline), std::future_status::ready) << "the job never started";

    std::promise<void> served;
    asio::post(runtime_.Executor(), [&] { served.set_value(); });
    EXPECT_EQ(served.get_future().wait_for(Deadline), std::future_status::ready)
        << "the I/O thread ran nothing while the job held its own thread";

    gate.opened.set_value();
    ASSERT_EQ(awaiter.wait_for(Deadline), std::future_status::ready) << "the awaiter did not resume";
    const Threads threads = awaiter.get();
    EXPECT_NE(threads.job, ioThread) << "the job ran on the I/O thread";
    EXPECT_EQ(threads.resumed, ioThread) << "the awaiter resumed off its own executor";
}

TEST_F(BlockingPoolTest, TheJobsResultOrExceptionReachesTheAwaiterWithOrWithoutAPool)
{
    struct Case
    {
        const char* name;
        bool onPool;
        bool throws;
    };
    for (const Case& c : {Case{"a result from the pool", true, false}, Case{"an exception from the pool", true, true},
                          Case{"a result from an empty executor", false, false},
                          Case{"an exception from an empty executor", false, true}})
    {
        SCOPED_TRACE(c.name);
        const asio::any_io_executor executor = c.onPool ? pool_.Executor() : asio::any_io_executor();
        // The awaiter turns what it got into text on its own thread: an exception object handed
        // on to the test's thread would be freed by whichever thread lets go of it last, through
        // a reference count the thread checker cannot see.
        auto run = asio::co_spawn(
            runtime_.Executor(),
            [&]() -> asio::awaitable<std::string>
            {
                const std::thread::id caller = std::this_thread::get_id();
                try
                {
                    co_return co_await BlockingPool::RunOn(
                        executor,
                        [&, caller]
                        {
                            if (c.throws)
                                throw std::runtime_error("disk full");
                            return std::string(std::this_thread::get_id() == caller ? "inline" : "elsewhere");
                        });
                }
                catch (const std::runtime_error& error)
                {
                    co_return std::string("threw: ") + error.what();
                }
            },
            asio::use_future);
        ASSERT_EQ(run.wait_for(Deadline), std::future_status::ready);
        const std::string expected = c.throws ? "threw: disk full" : c.onPool ? "elsewhere" : "inline";
        EXPECT_EQ(run.get(), expected);
    }
}

TEST_F(BlockingPoolTest, CancellingTheAwaiterNeitherSkipsAJobHandedOverNorEndsItsWaitEarly)
{
    Gate gate;
    std::atomic<bool> jobDone{false};
    asio::cancellation_signal cancel;
    auto awaiter = asio::co_spawn(
        runtime_.Executor(),
        [&]() -> asio::awaitable<bool>
        {
            co_await pool_.RunAsync(
                [&]
                {
                    gate.Wait();
                    jobDone.store(true);
                });
            co_return jobDone.load();
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_EQ(gate.entered.wait_for(Deadline), std::future_status::ready) << "the job never started";

    std::promise<void> emitted;
    asio::post(runtime_.Executor(),
               [&]
               {
                   cancel.emit(asio::cancellation_type::all);
                   emitted.set_value();
               });
    ASSERT_EQ(emitted.get_future().wait_for(Deadline), std::future_status::ready);
    EXPECT_EQ(awaiter.wait_for(100ms), std::future_status::timeout) << "the wait ended while the job still ran";

    gate.opened.set_value();
    ASSERT_EQ(awaiter.wait_for(Deadline), std::future_status::ready) << "the awaiter did not resume";
    EXPECT_TRUE(awaiter.get()) << "the awaiter resumed before its job had ended";
}

TEST(BlockingPool, ItsEndFinishesEveryJobHandedOver)
{
    constexpr int Jobs = 8;
    std::atomic<int> finished{0};
    {
        BlockingPool pool(2);
        for (int n = 0; n < Jobs; ++n)
            asio::post(pool.Executor(),
                       [&]
                       {
                           std::this_thread::sleep_for(5ms);
                           finished.fetch_add(1);
                       });
    }
    EXPECT_EQ(finished.load(), Jobs) << "jobs were dropped when the pool ended";
}

// The ids of this process's threads, as the kernel lists them. Compared as sets: a thread left
// over from an earlier case may end meanwhile, but none of another case starts.
std::set<std::string> ProcessThreadIds()
{
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(task.path().filename().string());
    return ids;
}

std::size_t NewThreads(const std::set<std::string>& before)
{
    std::size_t count = 0;
    for (const std::string& id : ProcessThreadIds())
        count += before.count(id) == 0 ? 1 : 0;
    return count;
}

TEST(BlockingPool, MakesItsThreadsOnlyWhenTheFirstJobIsHandedOverAndEndsWithoutJobs)
{
    const std::set<std::string> before = ProcessThreadIds();
    {
        BlockingPool idle(4);
        EXPECT_EQ(NewThreads(before), 0u) << "a pool without jobs made threads";
        EXPECT_FALSE(idle.HasStarted());
    }
    BlockingPool pool(3);
    std::promise<void> ran;
    asio::post(pool.Executor(), [&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(Deadline), std::future_status::ready) << "the first job never ran";
    EXPECT_TRUE(pool.HasStarted());
    EXPECT_EQ(NewThreads(before), 3u) << "the first job did not start the pool's threads";
}

} // namespace

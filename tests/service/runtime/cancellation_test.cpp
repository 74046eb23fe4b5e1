#include "service/runtime/Cancellation.h"

#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/runtime/Errors.h"
#include "service/runtime/IoRuntime.h"

namespace
{

using orvik::runtime::CancellationRegistration;
using orvik::runtime::CancellationSource;
using orvik::runtime::CancellationToken;
using orvik::runtime::IoRuntime;
using orvik::runtime::OperationCanceledError;
using namespace std::chrono_literals;

TEST(Cancellation, CancelRunsEachCallbackOnceInRegistrationOrder)
{
    CancellationSource source;
    std::vector<int> calls;
    auto first = source.Token().Register([&] { calls.push_back(1); });
    auto second = source.Token().Register([&] { calls.push_back(2); });
    auto third = source.Token().Register([&] { calls.push_back(3); });

    EXPECT_FALSE(source.Token().IsCancellationRequested());
    source.Cancel();
    source.Cancel();

    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(source.IsCancellationRequested());
    EXPECT_TRUE(source.Token().IsCancellationRequested());
    try
    {
        source.Token().ThrowIfCancellationRequested();
        FAIL() << "no exception";
    }
    catch (const OperationCanceledError& error)
    {
        EXPECT_STREQ(error.what(), "The operation was canceled.");
    }
}

TEST(Cancellation, NoneTokenIsNeverCancelled)
{
    const CancellationToken none = CancellationToken::None();
    bool called = false;
    auto registration = none.Register([&] { called = true; });

    EXPECT_FALSE(none.CanBeCanceled());
    EXPECT_FALSE(none.IsCancellationRequested());
    EXPECT_NO_THROW(none.ThrowIfCancellationRequested());
    EXPECT_FALSE(called);
}

TEST(Cancellation, RegisterAfterCancelRunsAtOnceOnTheRegisteringThread)
{
    CancellationSource source;
    source.Cancel();
    std::optional<std::thread::id> ranOn;

    auto registration = source.Token().Register([&] { ranOn = std::this_thread::get_id(); });

    ASSERT_TRUE(ranOn.has_value());
    EXPECT_EQ(*ranOn, std::this_thread::get_id());
}

TEST(Cancellation, DisposedRegistrationIsNotCalledAndMovesCarryTheRegistration)
{
    CancellationSource source;
    int disposedCalls = 0;
    int movedCalls = 0;
    auto disposed = source.Token().Register([&] { ++disposedCalls; });
    disposed.Dispose();
    disposed.Dispose();
    CancellationRegistration moved;
    {
        auto original = source.Token().Register([&] { ++movedCalls; });
        moved = std::move(original);
    }

    source.Cancel();

    EXPECT_EQ(disposedCalls, 0);
    EXPECT_EQ(movedCalls, 1);
}

TEST(Cancellation, CallbackCanDisposeItsOwnAndLaterRegistrations)
{
    CancellationSource source;
    std::optional<CancellationRegistration> self;
    std::optional<CancellationRegistration> later;
    bool laterCalled = false;
    self = source.Token().Register(
        [&]
        {
            self.reset();
            later.reset();
        });
    later = source.Token().Register([&] { laterCalled = true; });

    source.Cancel();

    EXPECT_FALSE(laterCalled);
}

TEST(Cancellation, DisposeOnAnotherThreadWaitsForTheRunningCallback)
{
    CancellationSource source;
    std::latch entered(1);
    std::latch release(1);
    std::atomic<bool> finished{false};
    auto registration = source.Token().Register(
        [&]
        {
            entered.count_down();
            release.wait();
            finished = true;
        });

    std::thread canceller([&] { source.Cancel(); });
    entered.wait();
    std::atomic<bool> finishedWhenDisposeReturned{false};
    std::thread disposer(
        [&]
        {
            registration.Dispose();
            finishedWhenDisposeReturned = finished.load();
        });
    release.count_down();
    disposer.join();
    canceller.join();

    EXPECT_TRUE(finishedWhenDisposeReturned);
}

TEST(Cancellation, ThrowingCallbackDoesNotStopTheOthers)
{
    CancellationSource source;
    bool secondCalled = false;
    auto first = source.Token().Register([] { throw std::runtime_error("first"); });
    auto second = source.Token().Register([&] { secondCalled = true; });

    EXPECT_THROW(source.Cancel(), std::runtime_error);
    EXPECT_TRUE(secondCalled);
    EXPECT_TRUE(source.IsCancellationRequested());
}

TEST(Cancellation, LinkedSourceFollowsAnyParentButNotTheOtherWay)
{
    CancellationSource parentA;
    CancellationSource parentB;
    auto linked = CancellationSource::CreateLinked({parentA.Token(), parentB.Token()});

    linked.Cancel();
    EXPECT_FALSE(parentA.IsCancellationRequested());
    EXPECT_FALSE(parentB.IsCancellationRequested());

    auto second = CancellationSource::CreateLinked({parentA.Token(), parentB.Token()});
    parentB.Cancel();
    EXPECT_TRUE(second.Token().IsCancellationRequested());
    EXPECT_FALSE(parentA.IsCancellationRequested());
}

TEST(Cancellation, LinkedToACancelledParentStartsCancelled)
{
    CancellationSource parent;
    parent.Cancel();

    auto linked = CancellationSource::CreateLinked({CancellationToken::None(), parent.Token()});

    EXPECT_TRUE(linked.IsCancellationRequested());
}

TEST(Cancellation, DestroyedLinkedSourceNoLongerFollowsItsParent)
{
    CancellationSource parent;
    CancellationToken orphanToken;
    {
        auto linked = CancellationSource::CreateLinked({parent.Token()});
        orphanToken = linked.Token();
    }

    parent.Cancel();

    EXPECT_TRUE(orphanToken.CanBeCanceled());
    EXPECT_FALSE(orphanToken.IsCancellationRequested());
}

TEST(Cancellation, CancelAfterCancelsOnTheRuntimeAndCanBeShortened)
{
    IoRuntime runtime(2);
    runtime.Start();
    CancellationSource source;
    std::promise<std::thread::id> fired;
    auto registration = source.Token().Register([&] { fired.set_value(std::this_thread::get_id()); });

    source.CancelAfter(runtime.Executor(), 1h);
    source.CancelAfter(runtime.Executor(), 2ms);

    auto future = fired.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    EXPECT_TRUE(source.IsCancellationRequested());
}

TEST(Cancellation, DestroyingASourceAbandonsItsPendingTimer)
{
    IoRuntime runtime(1);
    runtime.Start();
    CancellationToken token;
    {
        CancellationSource source;
        token = source.Token();
        source.CancelAfter(runtime.Executor(), 1h);
    }
    runtime.Stop();
    runtime.Join();

    EXPECT_FALSE(token.IsCancellationRequested());
}

TEST(Cancellation, ConcurrentRegisterAndCancelCallEveryCallbackOnce)
{
    constexpr int threads = 4;
    constexpr int perThread = 50;
    CancellationSource source;
    std::atomic<int> calls{0};
    std::latch start(threads + 1);
    std::vector<std::vector<CancellationRegistration>> registrations(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back(
            [&, t]
            {
                start.arrive_and_wait();
                for (int i = 0; i < perThread; ++i)
                {
                    registrations[t].push_back(source.Token().Register([&] { ++calls; }));
                }
            });
    }
    start.arrive_and_wait();
    source.Cancel();
    for (auto& worker : workers)
    {
        worker.join();
    }

    EXPECT_EQ(calls.load(), threads * perThread);
}

} // namespace

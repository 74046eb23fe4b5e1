#include "service/runtime/Awaitables.h"

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "service/runtime/IoRuntime.h"
#include "support/ThrowCounter.h"

namespace
{

namespace asio = boost::asio;
using namespace orvik::runtime;
using namespace std::chrono_literals;

// What the raced operation saw, read after WithCancellationAsync has returned.
struct OpTrace
{
    bool started = false;
    bool finished = false;
    std::optional<boost::system::error_code> timerResult;
};

asio::awaitable<int> TimedValue(std::chrono::steady_clock::duration delay, bool fail,
                                std::shared_ptr<OpTrace> trace)
{
    trace->started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    trace->timerResult = error;
    trace->finished = true;
    if (fail)
    {
        throw ArgumentError("op failed");
    }
    co_return 42;
}

asio::awaitable<void> TimedVoid(std::chrono::steady_clock::duration delay, bool fail,
                                std::shared_ptr<OpTrace> trace)
{
    co_await TimedValue(delay, fail, std::move(trace));
}

enum class Outcome
{
    Value,
    Canceled,
    TimedOut,
    OpError,
};

struct RaceCase
{
    const char* name;
    std::chrono::steady_clock::duration opDelay;
    bool opFails;
    std::optional<std::chrono::steady_clock::duration> cancelAfter;
    std::optional<std::chrono::steady_clock::duration> timeout;
    bool cancelBefore;
    Outcome expected;
};

// Keeps the discovered test names readable (otherwise the case prints as raw bytes).
void PrintTo(const RaceCase& c, std::ostream* os)
{
    *os << c.name;
}

Outcome Classify(const std::function<void()>& run)
{
    try
    {
        run();
        return Outcome::Value;
    }
    catch (const TimeoutError&)
    {
        return Outcome::TimedOut;
    }
    catch (const OperationCanceledError&)
    {
        return Outcome::Canceled;
    }
    catch (const ArgumentError& error)
    {
        EXPECT_STREQ(error.what(), "op failed");
        return Outcome::OpError;
    }
}

class WithCancellationRace : public testing::TestWithParam<RaceCase>
{
protected:
    void SetUp() override { runtime_.Start(); }

    // The trace is checked on the coroutine, right where WithCancellationAsync has returned.
    template <class Op> Outcome Run(Op makeOp, std::shared_ptr<OpTrace> trace, bool& finishedOnReturn)
    {
        const RaceCase& c = GetParam();
        CancellationSource source;
        if (c.cancelBefore)
        {
            source.Cancel();
        }
        if (c.cancelAfter)
        {
            source.CancelAfter(runtime_.Executor(), *c.cancelAfter);
        }
        const long thrownBefore = orvik::test::ThrownSoFar();
        const Outcome outcome = Classify(
            [&]
            {
                RunSync(runtime_,
                        [](auto op, CancellationToken token, auto timeout, std::shared_ptr<OpTrace> t,
                           bool& finished) -> asio::awaitable<void>
                        {
                            struct Mark
                            {
                                std::shared_ptr<OpTrace> trace;
                                bool& finished;
                                ~Mark() { finished = !trace->started || trace->finished; }
                            } mark{t, finished};
                            co_await WithCancellationAsync(std::move(op), token, timeout);
                        }(makeOp(), source.Token(), c.timeout, trace, finishedOnReturn));
            });
        thrownDuringRun_ = orvik::test::ThrownSoFar() - thrownBefore;
        return outcome;
    }

    IoRuntime runtime_{2};
    // Exceptions thrown on any thread while the race ran, the outcome's own included.
    long thrownDuringRun_ = 0;
};

TEST_P(WithCancellationRace, ValueOperationEndsAsExpectedAndTheLoserHasFinished)
{
    const RaceCase& c = GetParam();
    auto trace = std::make_shared<OpTrace>();
    bool finishedOnReturn = false;

    const Outcome outcome =
        Run([&] { return TimedValue(c.opDelay, c.opFails, trace); }, trace, finishedOnReturn);

    EXPECT_EQ(outcome, c.expected);
    EXPECT_TRUE(finishedOnReturn);
    if (c.expected == Outcome::Value)
    {
        EXPECT_EQ(thrownDuringRun_, 0) << "the won race threw on its way";
    }
    if (c.cancelBefore)
    {
        EXPECT_FALSE(trace->started);
    }
    else if (c.expected == Outcome::Canceled || c.expected == Outcome::TimedOut)
    {
        // On a loaded machine the token may fire before the operation ever ran; an operation
        // that did run must have seen the cancellation.
        if (trace->started)
        {
            EXPECT_EQ(trace->timerResult, asio::error::operation_aborted);
        }
    }
    else
    {
        EXPECT_EQ(trace->timerResult, boost::system::error_code());
    }
}

TEST_P(WithCancellationRace, VoidOperationEndsAsExpectedAndTheLoserHasFinished)
{
    const RaceCase& c = GetParam();
    auto trace = std::make_shared<OpTrace>();
    bool finishedOnReturn = false;

    const Outcome outcome =
        Run([&] { return TimedVoid(c.opDelay, c.opFails, trace); }, trace, finishedOnReturn);

    EXPECT_EQ(outcome, c.expected);
    EXPECT_TRUE(finishedOnReturn);
    if (c.expected == Outcome::Value)
    {
        EXPECT_EQ(thrownDuringRun_, 0) << "the won race threw on its way";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WithCancellationRace,
    testing::Values(RaceCase{"OpWins", 0ms, false, std::nullopt, std::nullopt, false, Outcome::Value},
                    RaceCase{"OpWinsWithinTimeout", 1ms, false, 1h, 1h, false, Outcome::Value},
                    RaceCase{"OpThrows", 0ms, true, std::nullopt, 1h, false, Outcome::OpError},
                    RaceCase{"TokenWins", 1h, false, 2ms, std::nullopt, false, Outcome::Canceled},
                    RaceCase{"TokenWinsBeforeTimeout", 1h, false, 2ms, 1h, false, Outcome::Canceled},
                    RaceCase{"TokenAlreadyCancelled", 0ms, false, std::nullopt, std::nullopt, true,
                             Outcome::Canceled},
                    RaceCase{"TimeoutWins", 1h, false, 1h, 2ms, false, Outcome::TimedOut}),
    [](const testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

TEST(WithCancellation, ReturnsMoveOnlyResults)
{
    IoRuntime runtime(2);
    runtime.Start();

    auto result = RunSync(runtime,
                          []() -> asio::awaitable<std::unique_ptr<std::string>>
                          {
                              co_return co_await WithCancellationAsync(
                                  []() -> asio::awaitable<std::unique_ptr<std::string>>
                                  { co_return std::make_unique<std::string>("done"); }(),
                                  CancellationToken::None());
                          }());

    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*result, "done");
}

TEST(WaitForCancellation, CompletesWhenCancelledFromAnotherThread)
{
    IoRuntime runtime(2);
    runtime.Start();
    CancellationSource source;

    std::thread canceller([&] { source.Cancel(); });
    EXPECT_NO_THROW(RunSync(runtime, WaitForCancellationAsync(source.Token())));
    canceller.join();
}

TEST(WaitForCancellation, EndsWithOperationAbortedWhenTheAwaiterIsCancelled)
{
    using namespace asio::experimental::awaitable_operators;
    // One thread, so the operators' cancellation and the waits share a single strand of execution.
    IoRuntime runtime(1);
    runtime.Start();
    CancellationSource never;

    const auto winner = RunSync(runtime,
                                [](CancellationToken token) -> asio::awaitable<std::size_t>
                                {
                                    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
                                    auto result = co_await (WaitForCancellationAsync(token) ||
                                                            timer.async_wait(asio::use_awaitable));
                                    co_return result.index();
                                }(never.Token()));

    EXPECT_EQ(winner, 1u);
    EXPECT_FALSE(never.IsCancellationRequested());
}

TEST(WithCancellation, EndsWithOperationAbortedWhenTheAwaiterIsCancelled)
{
    using namespace asio::experimental::awaitable_operators;
    IoRuntime runtime(2);
    runtime.Start();
    CancellationSource never;

    const auto ended = RunSync(
        runtime,
        [](CancellationToken token) -> asio::awaitable<std::optional<boost::system::error_code>>
        {
            std::optional<boost::system::error_code> error;
            auto raced = [](CancellationToken t, std::optional<boost::system::error_code>& out) -> asio::awaitable<void>
            {
                try
                {
                    asio::steady_timer longWait(co_await asio::this_coro::executor, 1h);
                    co_await WithCancellationAsync(longWait.async_wait(asio::use_awaitable), t);
                }
                catch (const boost::system::system_error& failure)
                {
                    out = failure.code();
                }
            };
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            co_await (raced(token, error) || timer.async_wait(asio::use_awaitable));
            co_return error;
        }(never.Token()));

    ASSERT_TRUE(ended.has_value()) << "the race ended without an error";
    EXPECT_EQ(*ended, asio::error::operation_aborted);
    EXPECT_FALSE(never.IsCancellationRequested());
}

TEST(DelayAsync, EndsByItsTimerWithoutAnExceptionOrThrowsWhenCancelled)
{
    IoRuntime runtime(2);
    runtime.Start();

    const long thrownBefore = orvik::test::ThrownSoFar();
    EXPECT_NO_THROW(RunSync(runtime, DelayAsync(1ms, CancellationToken::None())));
    CancellationSource unused;
    EXPECT_NO_THROW(RunSync(runtime, DelayAsync(1ms, unused.Token())));
    EXPECT_EQ(orvik::test::ThrownSoFar() - thrownBefore, 0) << "a delay that ran its course threw on its way";

    CancellationSource source;
    source.CancelAfter(runtime.Executor(), 2ms);
    EXPECT_THROW(RunSync(runtime, DelayAsync(1h, source.Token())), OperationCanceledError);
}

// How an hour's delay ended when something cut it short.
enum class DelayEnd
{
    RanItsCourse,
    Canceled,
    Aborted,
    OtherError,
};

struct DelayCutCase
{
    const char* name;
    bool cancelBefore;
    bool cancelFromAnotherThread;
    bool cancelAwaiter;
    DelayEnd expected;
};

class DelayCut : public testing::TestWithParam<DelayCutCase>
{
};

TEST_P(DelayCut, EndsPromptlyAsTheCutSays)
{
    using namespace asio::experimental::awaitable_operators;
    const DelayCutCase& c = GetParam();
    IoRuntime runtime(2);
    runtime.Start();
    CancellationSource source;
    if (c.cancelBefore)
    {
        source.Cancel();
    }

    auto run = [](CancellationToken token, bool cancelAwaiter) -> asio::awaitable<DelayEnd>
    {
        DelayEnd end = DelayEnd::RanItsCourse;
        auto delay = [](CancellationToken t, DelayEnd& out) -> asio::awaitable<void>
        {
            try
            {
                co_await DelayAsync(1h, t);
            }
            catch (const OperationCanceledError&)
            {
                out = DelayEnd::Canceled;
            }
            catch (const boost::system::system_error& failure)
            {
                out = failure.code() == asio::error::operation_aborted ? DelayEnd::Aborted : DelayEnd::OtherError;
            }
        };
        if (cancelAwaiter)
        {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            co_await (delay(token, end) || timer.async_wait(asio::use_awaitable));
        }
        else
        {
            co_await delay(token, end);
        }
        co_return end;
    };
    auto ended = asio::co_spawn(runtime.Executor(), run(source.Token(), c.cancelAwaiter), asio::use_future);
    std::thread canceller;
    if (c.cancelFromAnotherThread)
    {
        canceller = std::thread(
            [&source]
            {
                std::this_thread::sleep_for(2ms);
                source.Cancel();
            });
    }
    const bool endedInTime = ended.wait_for(10s) == std::future_status::ready;
    if (canceller.joinable())
    {
        canceller.join();
    }
    ASSERT_TRUE(endedInTime) << "the delay was not cut short within 10 s";
    EXPECT_EQ(ended.get(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DelayCut,
    testing::Values(DelayCutCase{"TokenCancelledBefore", true, false, false, DelayEnd::Canceled},
                    DelayCutCase{"TokenCancelledFromAnotherThread", false, true, false, DelayEnd::Canceled},
                    DelayCutCase{"AwaiterCancelledThroughItsSlot", false, false, true, DelayEnd::Aborted}),
    [](const testing::TestParamInfo<DelayCutCase>& info) { return std::string(info.param.name); });

TEST(AsyncSignal, ReleasesWaitersFromAnyThreadAndLaterWaitsAtOnce)
{
    IoRuntime runtime(2);
    runtime.Start();
    AsyncSignal signal;

    auto waitTwice = [](AsyncSignal& s) -> asio::awaitable<int>
    {
        co_await s.WaitAsync();
        co_await s.WaitAsync();
        co_return 1;
    };
    auto first = asio::co_spawn(runtime.Executor(), waitTwice(signal), asio::use_future);
    auto second = asio::co_spawn(runtime.Executor(), waitTwice(signal), asio::use_future);
    std::thread setter([&] { signal.Set(); });
    setter.join();

    EXPECT_EQ(first.get() + second.get(), 2);
    EXPECT_TRUE(signal.IsSet());
}

} // namespace

// The hop of an exchange onto its stream's strand, when the awaiting side is cancelled from off
// the strand while the exchange completes: the cancellation reaches the strand only after the
// awaiting coroutine has resumed and gone on. Under AddressSanitizer a late cancellation that
// still points into the awaiting side's freed state fails the test.
#include "io/iolib/ExchangeSupport.h"
#include "io/iolib/QXStream.h"
#include "service/runtime/Errors.h"

#include <chrono>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace orvik::io::test
{
namespace
{

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A stream with a strand and nothing behind it: the exchanges here never touch it.
class IdleStream final : public QXStream
{
public:
    explicit IdleStream(const asio::any_io_executor& executor) : QXStream(executor, 1000, 1000) {}

    asio::awaitable<void> WriteAllAsync(std::span<const std::uint8_t>) override { co_return; }
    asio::awaitable<ReadOutcome> ReadSomeAsync(std::span<std::uint8_t>, std::chrono::steady_clock::time_point) override
    {
        co_return ReadOutcome{};
    }
    void Flush() override {}
    std::size_t DiscardPendingInput() override { return 0; }
    std::size_t BytesAvailable() const override { return 0; }
    void Close() override {}
};

// Runs `body` on a one-thread context, so the order of the queued work is fixed, and fails the
// test when it has not ended within the deadline. The awaiting coroutine runs on `executor`, the
// context's own unless given.
template <class Body>
void RunToEnd(asio::io_context& context, Body body, std::optional<asio::any_io_executor> executor = std::nullopt)
{
    std::optional<std::exception_ptr> outcome;
    asio::cancellation_signal cancel;
    asio::co_spawn(executor.value_or(context.get_executor()), body(cancel),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { outcome = e; }));
    context.run_for(10s);
    ASSERT_TRUE(outcome.has_value()) << "the awaiting coroutine did not end within 10 s";
}

TEST(ExchangeOnStrandTest, ACancellationThatReachesTheStrandAfterTheExchangeCompletedTouchesNothingFreed)
{
    asio::io_context context;
    IdleStream stream(context.get_executor());
    int result = 0;
    RunToEnd(context, [&](asio::cancellation_signal& cancel) -> asio::awaitable<void> {
        // The exchange, on the strand, queues the awaiting side's cancellation off the strand
        // and completes at once: the cancellation is emitted while the exchange's completion is
        // still on its way, and its hop onto the strand runs after the awaiting side resumed.
        auto exchange = [&]() -> asio::awaitable<int> {
            asio::post(context, [&] { cancel.emit(asio::cancellation_type::terminal); });
            co_return 7;
        };
        result = co_await detail::RunOnStrandAsync(stream, exchange());
        // The awaiting side goes on, and ends, before the late cancellation reaches the strand.
    });
    EXPECT_EQ(result, 7);
}

TEST(ExchangeOnStrandTest, ACancellationWhileTheExchangeWaitsEndsItAsCancelledAndLeavesTheStreamExpectingALateReply)
{
    asio::io_context context;
    IdleStream stream(context.get_executor());
    bool cancelled = false;
    RunToEnd(context, [&](asio::cancellation_signal& cancel) -> asio::awaitable<void> {
        auto exchange = [&]() -> asio::awaitable<int> {
            asio::steady_timer wait(co_await asio::this_coro::executor, 1h);
            asio::post(context, [&] { cancel.emit(asio::cancellation_type::terminal); });
            co_await wait.async_wait(asio::use_awaitable);
            co_return 1;
        };
        try
        {
            co_await detail::RunOnStrandAsync(stream, exchange());
        }
        catch (const runtime::OperationCanceledError&)
        {
            cancelled = true;
        }
    });
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(stream.ExpectingLateReply);
}

// A caller already on the stream's strand (a poll loop spawned there) makes its exchange in place;
// its cancellation must end the exchange just the same.
TEST(ExchangeOnStrandTest, ACallerOnTheStrandHasItsExchangeCancelledAndTheStreamExpectingALateReply)
{
    asio::io_context context;
    IdleStream stream(context.get_executor());
    bool cancelled = false;
    bool onStrand = false;
    RunToEnd(
        context,
        [&](asio::cancellation_signal& cancel) -> asio::awaitable<void> {
            auto exchange = [&]() -> asio::awaitable<int> {
                onStrand = stream.GetStrand().running_in_this_thread();
                asio::steady_timer wait(co_await asio::this_coro::executor, 1h);
                asio::post(context, [&] { cancel.emit(asio::cancellation_type::terminal); });
                co_await wait.async_wait(asio::use_awaitable);
                co_return 1;
            };
            try
            {
                co_await detail::RunOnStrandAsync(stream, exchange());
            }
            catch (const runtime::OperationCanceledError&)
            {
                cancelled = true;
            }
        },
        stream.GetStrand());
    EXPECT_TRUE(onStrand);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(stream.ExpectingLateReply);
}

} // namespace
} // namespace orvik::io::test

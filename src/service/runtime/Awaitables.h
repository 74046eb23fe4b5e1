// Coroutine helpers that join CancellationToken to Asio's per-operation cancellation slots.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "service/runtime/Cancellation.h"
#include "service/runtime/Errors.h"

namespace orvik::runtime
{

// A one-shot latch: Set() from any thread releases every current and future WaitAsync().
class AsyncSignal
{
public:
    AsyncSignal();
    AsyncSignal(const AsyncSignal&) = delete;
    AsyncSignal& operator=(const AsyncSignal&) = delete;

    void Set();
    bool IsSet() const;

    // Completes on the awaiting coroutine's executor once set. Cancelling the awaiting coroutine's
    // cancellation slot ends the wait with operation_aborted (thrown as boost::system::system_error).
    boost::asio::awaitable<void> WaitAsync();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Completes once the token is cancelled (at once if it already is); a token that can never be
// cancelled waits until the awaiting coroutine is cancelled through its slot, which ends the wait
// with operation_aborted.
boost::asio::awaitable<void> WaitForCancellationAsync(CancellationToken token);

// Throws OperationCanceledError when the token fires before the delay has passed.
boost::asio::awaitable<void> DelayAsync(std::chrono::steady_clock::duration delay, CancellationToken token);

namespace detail
{
template <class T> boost::asio::awaitable<std::optional<T>> WrapOptional(boost::asio::awaitable<T> operation)
{
    co_return co_await std::move(operation);
}

[[noreturn]] void ThrowCanceledOrTimedOut(const CancellationToken& callerToken);

// WaitForCancellationAsync for the losing side of a race: an end through the awaiting coroutine's
// slot comes back as operation_aborted instead of being thrown, so a race that the operation wins
// costs no exception.
boost::asio::awaitable<boost::system::error_code> WaitForCancellationOrAbortAsync(CancellationToken token);

// The order of completion, the operation's exception and result, and the wait's (always empty)
// exception and its error.
template <class T>
using RaceResult =
    std::tuple<std::array<std::size_t, 2>, std::exception_ptr, T, std::exception_ptr, boost::system::error_code>;

template <class T>
boost::asio::awaitable<RaceResult<T>> RaceOnStrand(boost::asio::awaitable<T> operation,
                                                   CancellationToken token)
{
    namespace asio = boost::asio;
    auto strand = co_await asio::this_coro::executor;
    co_return co_await asio::experimental::make_parallel_group(
        asio::co_spawn(strand, std::move(operation), asio::deferred),
        asio::co_spawn(strand, WaitForCancellationOrAbortAsync(std::move(token)), asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// Runs the operation beside a wait on the token; whichever ends first terminally cancels the other,
// and both have finished when this returns. The group lives on a strand of its own: the group
// signals cancellation from whichever thread completes an operation, and that must never race the
// other operation's handlers.
template <class T>
boost::asio::awaitable<RaceResult<T>> RaceAgainstToken(boost::asio::awaitable<T> operation,
                                                       CancellationToken token)
{
    namespace asio = boost::asio;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, RaceOnStrand(std::move(operation), std::move(token)),
                                      asio::use_awaitable);
}
} // namespace detail

// Races the operation against the caller's token and an optional time-out. The loser is cancelled
// through its cancellation slot and has finished before this returns. Throws OperationCanceledError
// when the token fired first and TimeoutError when the time-out did; otherwise returns the
// operation's result or rethrows its exception.
template <class T>
boost::asio::awaitable<T>
WithCancellationAsync(boost::asio::awaitable<T> operation, CancellationToken token,
                      std::optional<std::chrono::steady_clock::duration> timeout = {})
{
    token.ThrowIfCancellationRequested();
    auto linked = CancellationSource::CreateLinked({token});
    if (timeout)
    {
        linked.CancelAfter(co_await boost::asio::this_coro::executor, *timeout);
    }
    auto [order, opError, opResult, waitException, waitError] =
        co_await detail::RaceAgainstToken(detail::WrapOptional(std::move(operation)), linked.Token());
    if (order[0] == 0)
    {
        if (opError)
        {
            std::rethrow_exception(opError);
        }
        co_return std::move(*opResult);
    }
    if (waitException)
    {
        std::rethrow_exception(waitException);
    }
    if (waitError)
    {
        // Only the awaiting coroutine's own cancellation ends the wait with an error.
        throw boost::system::system_error(waitError);
    }
    detail::ThrowCanceledOrTimedOut(token);
}

boost::asio::awaitable<void>
WithCancellationAsync(boost::asio::awaitable<void> operation, CancellationToken token,
                      std::optional<std::chrono::steady_clock::duration> timeout = {});

} // namespace orvik::runtime

#include "service/runtime/Awaitables.h"
#include "service/runtime/PostedWaiter.h"

#include <cstdint>
#include <map>
#include <mutex>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orvik::runtime
{

namespace asio = boost::asio;

using detail::PostedWaiter;
using detail::PostedWaiterFor;

struct AsyncSignal::State : std::enable_shared_from_this<AsyncSignal::State>
{
    mutable std::mutex mutex;
    bool set = false;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::unique_ptr<PostedWaiter>> waiters;

    template <class Handler> void Enqueue(Handler handler)
    {
        std::unique_lock lock(mutex);
        if (set)
        {
            lock.unlock();
            PostedWaiterFor<Handler>(std::move(handler)).Complete({});
            return;
        }
        const std::uint64_t id = ++nextId;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
        {
            slot.assign(
                [weak = weak_from_this(), id](asio::cancellation_type_t)
                {
                    if (auto self = weak.lock())
                    {
                        self->Abort(id);
                    }
                });
        }
        waiters.emplace(id, std::make_unique<PostedWaiterFor<Handler>>(std::move(handler)));
    }

    void Abort(std::uint64_t id)
    {
        std::unique_lock lock(mutex);
        auto node = waiters.extract(id);
        lock.unlock();
        if (node)
        {
            node.mapped()->Complete(asio::error::operation_aborted);
        }
    }

    void Set()
    {
        std::map<std::uint64_t, std::unique_ptr<PostedWaiter>> released;
        {
            std::lock_guard lock(mutex);
            if (set)
            {
                return;
            }
            set = true;
            released.swap(waiters);
        }
        for (auto& [id, waiter] : released)
        {
            waiter->Complete({});
        }
    }
};

AsyncSignal::AsyncSignal() : state_(std::make_shared<State>())
{
}

void AsyncSignal::Set()
{
    state_->Set();
}

bool AsyncSignal::IsSet() const
{
    std::lock_guard lock(state_->mutex);
    return state_->set;
}

namespace
{
struct InitiateWait
{
    std::shared_ptr<AsyncSignal::State> state;

    template <class Handler> void operator()(Handler handler) const { state->Enqueue(std::move(handler)); }
};
} // namespace

asio::awaitable<void> AsyncSignal::WaitAsync()
{
    // A named initiation object: g++ 12 destroys a capturing lambda temporary inside a co_await
    // expression twice.
    InitiateWait initiation{state_};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
}

namespace detail
{
asio::awaitable<boost::system::error_code> WaitForCancellationOrAbortAsync(CancellationToken token)
{
    if (token.IsCancellationRequested())
    {
        co_return boost::system::error_code();
    }
    auto cancelled = std::make_shared<AsyncSignal::State>();
    // Declared after the signal so that it is unregistered before the signal goes.
    auto registration = token.Register([&signal = *cancelled] { signal.Set(); });
    InitiateWait initiation{cancelled};
    const auto [error] =
        co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                      void(boost::system::error_code)>(initiation,
                                                                       asio::as_tuple(asio::use_awaitable));
    co_return error;
}
} // namespace detail

asio::awaitable<void> WaitForCancellationAsync(CancellationToken token)
{
    const boost::system::error_code error = co_await detail::WaitForCancellationOrAbortAsync(std::move(token));
    if (error)
    {
        throw boost::system::system_error(error);
    }
}

namespace
{
// A delay's timer and whether the token has cut it short. The token's callback may run on any
// thread; the mutex orders it against starting the wait, so a cancellation is never missed.
struct DelayState
{
    DelayState(const asio::any_io_executor& executor, std::chrono::steady_clock::duration delay)
        : timer(executor, delay)
    {
    }

    void Cancel()
    {
        std::lock_guard lock(mutex);
        cancelled = true;
        timer.cancel();
    }

    std::mutex mutex;
    bool cancelled = false;
    asio::steady_timer timer;
};

struct InitiateDelay
{
    std::shared_ptr<DelayState> state;

    template <class Handler> void operator()(Handler handler) const
    {
        // The timer may complete on another thread, and the awaiting frame go, before the lock is
        // released here: this copy keeps the mutex alive until then.
        const std::shared_ptr<DelayState> keep = state;
        std::lock_guard lock(keep->mutex);
        if (keep->cancelled)
        {
            PostedWaiterFor<Handler>(std::move(handler)).Complete(asio::error::operation_aborted);
            return;
        }
        keep->timer.async_wait(std::move(handler));
    }
};
} // namespace

// The timer alone, cut short by the token's callback: a delay that runs its course costs no
// second operation, no strand and no exception.
asio::awaitable<void> DelayAsync(std::chrono::steady_clock::duration delay, CancellationToken token)
{
    token.ThrowIfCancellationRequested();
    const auto state = std::make_shared<DelayState>(co_await asio::this_coro::executor, delay);
    // Declared after the state: unregistered, and any callback still running has returned, before
    // the timer goes.
    CancellationRegistration registration;
    if (token.CanBeCanceled())
    {
        registration = token.Register([&shared = *state] { shared.Cancel(); });
    }
    InitiateDelay initiation{state};
    const auto [error] =
        co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                      void(boost::system::error_code)>(initiation,
                                                                       asio::as_tuple(asio::use_awaitable));
    if (!error)
    {
        co_return;
    }
    registration.Dispose();
    bool byToken = false;
    {
        std::lock_guard lock(state->mutex);
        byToken = state->cancelled;
    }
    if (byToken)
    {
        throw OperationCanceledError();
    }
    // The awaiting coroutine was cancelled through its slot.
    throw boost::system::system_error(error);
}

namespace
{
asio::awaitable<bool> CompletedFlag(asio::awaitable<void> operation)
{
    co_await std::move(operation);
    co_return true;
}
} // namespace

namespace detail
{
void ThrowCanceledOrTimedOut(const CancellationToken& callerToken)
{
    // When both fired, the caller's own cancellation is the one to report.
    if (callerToken.IsCancellationRequested())
    {
        throw OperationCanceledError();
    }
    throw TimeoutError();
}
} // namespace detail

asio::awaitable<void> WithCancellationAsync(asio::awaitable<void> operation, CancellationToken token,
                                            std::optional<std::chrono::steady_clock::duration> timeout)
{
    co_await WithCancellationAsync(CompletedFlag(std::move(operation)), std::move(token), timeout);
}

} // namespace orvik::runtime

#include "service/runtime/Awaitables.h"
#include "service/runtime/PostedWaiter.h"

#include <cstdint>
#include <map>
#include <mutex>

#include <boost/asio/append.hpp>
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

asio::awaitable<void> WaitForCancellationAsync(CancellationToken token)
{
    if (token.IsCancellationRequested())
    {
        co_return;
    }
    AsyncSignal cancelled;
    // Declared after the signal so that it is unregistered before the signal goes.
    auto registration = token.Register([&cancelled] { cancelled.Set(); });
    co_await cancelled.WaitAsync();
}

asio::awaitable<void> DelayAsync(std::chrono::steady_clock::duration delay, CancellationToken token)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await WithCancellationAsync(timer.async_wait(asio::use_awaitable), std::move(token));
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

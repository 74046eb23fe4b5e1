#include "service/runtime/AsyncMutex.h"
#include "service/runtime/PostedWaiter.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvik::runtime
{

namespace asio = boost::asio;

using detail::PostedWaiter;
using detail::PostedWaiterFor;

struct AsyncMutex::State : std::enable_shared_from_this<AsyncMutex::State>
{
    mutable std::mutex mutex;
    bool locked = false;
    std::uint64_t nextId = 0;
    // Ordered by arrival: the ids only grow.
    std::map<std::uint64_t, std::unique_ptr<PostedWaiter>> waiters;

    bool TryTake()
    {
        std::lock_guard lock(mutex);
        if (locked)
            return false;
        locked = true;
        return true;
    }

    template <class Handler> void Enqueue(Handler handler)
    {
        std::unique_lock lock(mutex);
        if (!locked)
        {
            locked = true;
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
                        self->Abort(id);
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
            node.mapped()->Complete(asio::error::operation_aborted);
    }

    void Release()
    {
        std::unique_lock lock(mutex);
        if (waiters.empty())
        {
            locked = false;
            return;
        }
        // Handed straight to the next waiter: it stays locked, so nobody can overtake it.
        auto node = waiters.extract(waiters.begin());
        lock.unlock();
        node.mapped()->Complete({});
    }
};

AsyncMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_))
{
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other)
    {
        Unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard()
{
    Unlock();
}

void AsyncMutex::Guard::Unlock() noexcept
{
    if (auto state = std::exchange(state_, nullptr))
        state->Release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>())
{
}

namespace
{
struct InitiateLock
{
    std::shared_ptr<AsyncMutex::State> state;

    template <class Handler> void operator()(Handler handler) const { state->Enqueue(std::move(handler)); }
};
} // namespace

asio::awaitable<AsyncMutex::Guard> AsyncMutex::LockAsync()
{
    if (state_->TryTake())
        co_return Guard(state_);
    // A named initiation object: g++ 12 destroys a capturing lambda temporary inside a co_await
    // expression twice.
    InitiateLock initiation{state_};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
    co_return Guard(state_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::TryLock()
{
    if (state_->TryTake())
        return Guard(state_);
    return std::nullopt;
}

bool AsyncMutex::IsLocked() const
{
    std::lock_guard lock(state_->mutex);
    return state_->locked;
}

} // namespace orvik::runtime

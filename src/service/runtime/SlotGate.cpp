#include "service/runtime/SlotGate.h"

#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"

#include <algorithm>

namespace orvik::runtime
{

struct SlotGate::Waiter
{
    AsyncSignal granted;
};

SlotGate::SlotGate(std::size_t slots) : free_(slots)
{
}

boost::asio::awaitable<void> SlotGate::AcquireAsync(CancellationToken token)
{
    token.ThrowIfCancellationRequested();
    auto waiter = std::make_shared<Waiter>();
    {
        const std::lock_guard lock(mutex_);
        if (free_ > 0 && waiters_.empty())
        {
            --free_;
            co_return;
        }
        waiters_.push_back(waiter);
    }
    try
    {
        co_await WithCancellationAsync(waiter->granted.WaitAsync(), token);
    }
    catch (const OperationCanceledError&)
    {
        bool handedOver = false;
        {
            const std::lock_guard lock(mutex_);
            const auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
            if (found != waiters_.end())
                waiters_.erase(found);
            else
                handedOver = true;
        }
        // A slot granted in the same moment as the cancellation goes on to the next waiter.
        if (handedOver)
            Release();
        throw;
    }
}

void SlotGate::Release()
{
    std::shared_ptr<Waiter> next;
    {
        const std::lock_guard lock(mutex_);
        if (waiters_.empty())
        {
            ++free_;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next->granted.Set();
}

std::size_t SlotGate::FreeSlots() const
{
    const std::lock_guard lock(mutex_);
    return free_;
}

} // namespace orvik::runtime

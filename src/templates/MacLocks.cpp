#include "templates/MacLocks.h"

#include "service/runtime/Awaitables.h"

#include <utility>

namespace orvik::templates
{

std::shared_ptr<runtime::AsyncMutex> MacLocks::GetOrAdd(const std::string& key)
{
    const std::lock_guard lock(mutex_);
    std::shared_ptr<runtime::AsyncMutex>& slot = locks_[key];
    if (!slot)
        slot = std::make_shared<runtime::AsyncMutex>();
    return slot;
}

std::optional<MacLocks::Guard> MacLocks::TryAcquire(const std::string& key)
{
    return GetOrAdd(key)->TryLock();
}

boost::asio::awaitable<MacLocks::Guard> MacLocks::AcquireAsync(const std::string& key,
                                                               runtime::CancellationToken token)
{
    // The coroutine keeps the lock object alive while it waits, even after a retirement.
    const std::shared_ptr<runtime::AsyncMutex> mutex = GetOrAdd(key);
    waiting_.fetch_add(1);
    struct Leave
    {
        std::atomic<std::size_t>& waiting;
        ~Leave() { waiting.fetch_sub(1); }
    } leave{waiting_};
    co_return co_await runtime::WithCancellationAsync(mutex->LockAsync(), std::move(token));
}

bool MacLocks::Retire(const std::string& key)
{
    std::shared_ptr<runtime::AsyncMutex> retired;
    const std::lock_guard lock(mutex_);
    const auto found = locks_.find(key);
    if (found == locks_.end())
        return false;
    retired = std::move(found->second);
    locks_.erase(found);
    return true;
}

void MacLocks::RetireAll()
{
    std::unordered_map<std::string, std::shared_ptr<runtime::AsyncMutex>> retired;
    const std::lock_guard lock(mutex_);
    retired.swap(locks_);
}

std::size_t MacLocks::Count() const
{
    const std::lock_guard lock(mutex_);
    return locks_.size();
}

} // namespace orvik::templates

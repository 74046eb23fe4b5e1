#pragma once

#include "service/runtime/AsyncMutex.h"
#include "service/runtime/Cancellation.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace orvik::templates
{

// One single-holder lock per device, keyed by canonical MAC, so that at most one baseline pass
// per device runs at a time. Thread-safe.
//
// Retiring a key only drops its lock from the map: the lock itself lives on as long as a holder
// or waiter needs it, so a holder still releases it and its waiters still get it in turn (or
// end with their own token); the next pass for the key makes a new lock.
class MacLocks
{
public:
    using Guard = runtime::AsyncMutex::Guard;

    // The key's lock when it is free right now; none when a pass holds it.
    std::optional<Guard> TryAcquire(const std::string& key);

    // Waits in arrival order until the key's lock is free; the token alone ends the wait, with
    // OperationCanceledError.
    boost::asio::awaitable<Guard> AcquireAsync(const std::string& key, runtime::CancellationToken token);

    // True when the key had a lock.
    bool Retire(const std::string& key);
    void RetireAll();

    std::size_t Count() const;
    // Callers waiting in AcquireAsync right now.
    std::size_t Waiting() const noexcept { return waiting_.load(); }

private:
    std::shared_ptr<runtime::AsyncMutex> GetOrAdd(const std::string& key);

    std::atomic<std::size_t> waiting_{0};
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<runtime::AsyncMutex>> locks_;
};

} // namespace orvik::templates

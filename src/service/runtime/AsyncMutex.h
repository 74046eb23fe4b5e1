// A lock for coroutines: waiting for it suspends the coroutine, never an io_context thread.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace orvik::runtime
{

// Granted first come, first served. Not re-entrant: a coroutine that already holds it and asks
// again waits for itself. Thread-safe.
class AsyncMutex
{
public:
    struct State;

    // Holds the lock until destroyed or Unlock() is called; movable, and may be released on any
    // thread.
    class Guard
    {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        void Unlock() noexcept;
        bool OwnsLock() const noexcept { return state_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}

        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes holding the lock; when it is free this takes it without suspending. Cancelling
    // the awaiting coroutine's cancellation slot while it waits ends the wait without the lock,
    // with operation_aborted thrown as boost::system::system_error.
    boost::asio::awaitable<Guard> LockAsync();

    // The lock when it is free right now; none otherwise.
    std::optional<Guard> TryLock();

    bool IsLocked() const;

private:
    std::shared_ptr<State> state_;
};

} // namespace orvik::runtime

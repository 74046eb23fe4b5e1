// Cooperative cancellation shared by every asynchronous operation of the service.
//
// Callbacks run synchronously on the thread that calls Cancel(), each exactly once, in the order
// they were registered. A callback registered after cancellation runs at once on the registering
// thread. If callbacks throw, the remaining ones still run and the first exception is rethrown
// from Cancel() once they all have.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace orvik::runtime
{

namespace detail
{
class CancellationState;
} // namespace detail

// Unregisters its callback when disposed or destroyed. If the callback is running on another thread
// at that moment, disposal waits for it to return; disposing from inside the callback itself returns
// at once.
class CancellationRegistration
{
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration();

    void Dispose() noexcept;

private:
    friend class CancellationToken;
    CancellationRegistration(std::shared_ptr<detail::CancellationState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id)
    {
    }

    std::shared_ptr<detail::CancellationState> state_;
    std::uint64_t id_ = 0;
};

// Cheap to copy. A default-constructed token can never be cancelled.
class CancellationToken
{
public:
    CancellationToken() = default;

    static CancellationToken None() { return {}; }

    bool CanBeCanceled() const noexcept { return state_ != nullptr; }
    bool IsCancellationRequested() const noexcept;
    void ThrowIfCancellationRequested() const;

    [[nodiscard]] CancellationRegistration Register(std::function<void()> callback) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::CancellationState> state_;
};

// Owns the right to cancel. Tokens outlive their source; a destroyed source drops its links to parent
// tokens and its pending CancelAfter timer, so its tokens are then never cancelled.
class CancellationSource
{
public:
    CancellationSource();
    CancellationSource(CancellationSource&&) noexcept;
    CancellationSource& operator=(CancellationSource&&) noexcept;
    CancellationSource(const CancellationSource&) = delete;
    CancellationSource& operator=(const CancellationSource&) = delete;
    ~CancellationSource();

    // Cancelled as soon as any of the parents is (at once if one already is).
    static CancellationSource CreateLinked(std::span<const CancellationToken> parents);
    static CancellationSource CreateLinked(std::initializer_list<CancellationToken> parents)
    {
        return CreateLinked(std::span<const CancellationToken>(parents.begin(), parents.size()));
    }

    CancellationToken Token() const;
    bool IsCancellationRequested() const noexcept;

    // Idempotent; thread-safe.
    void Cancel();

    // Cancels once the delay has elapsed on a steady_timer of the given executor. Calling it again
    // restarts the timer with the new delay; after cancellation it does nothing. The executor's
    // context must outlive this source.
    void CancelAfter(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration delay);

private:
    std::shared_ptr<detail::CancellationState> state_;
    std::vector<CancellationRegistration> links_;
};

} // namespace orvik::runtime

#pragma once

#include "service/runtime/Cancellation.h"

#include <chrono>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace orvik::runtime
{

// Ticks at every whole period after its creation. A wait completes with true at the next tick;
// a tick that fell while nobody waited makes the next wait complete at once (one such tick is
// kept, the ones after it are lost). A wait completes with false once the timer is disposed and
// ends with OperationCanceledError when its token is cancelled.
//
// One wait at a time. Dispose may be called from any thread, also while a wait runs.
class PeriodicTimer
{
public:
    using Clock = std::chrono::steady_clock;

    // Counting starts now; the waits run on the awaiting coroutine's executor.
    explicit PeriodicTimer(Clock::duration period);
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    boost::asio::awaitable<bool> WaitForNextTickAsync(CancellationToken token);
    void Dispose();
    Clock::duration Period() const noexcept { return period_; }

private:
    Clock::duration period_;
    Clock::time_point created_;
    mutable std::mutex mutex_;
    // The first tick not yet handed to a wait.
    Clock::time_point nextTick_;
    CancellationSource disposed_;
};

} // namespace orvik::runtime

#include "service/runtime/PeriodicTimer.h"

#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"

namespace orvik::runtime
{

PeriodicTimer::PeriodicTimer(Clock::duration period)
    : period_(period), created_(Clock::now()), nextTick_(created_ + period)
{
    if (period_ <= Clock::duration::zero())
        throw ArgumentError("The period of a periodic timer must be positive.");
}

boost::asio::awaitable<bool> PeriodicTimer::WaitForNextTickAsync(CancellationToken token)
{
    token.ThrowIfCancellationRequested();
    if (disposed_.IsCancellationRequested())
        co_return false;

    Clock::time_point deadline;
    {
        const std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        if (now >= nextTick_)
        {
            // The tick that fell unobserved is handed out now; any later ones are dropped, and
            // the next one is the first whole period after now.
            const auto periodsSinceCreation = (now - created_) / period_;
            nextTick_ = created_ + (periodsSinceCreation + 1) * period_;
            co_return true;
        }
        deadline = nextTick_;
    }

    const CancellationSource linked = CancellationSource::CreateLinked({token, disposed_.Token()});
    try
    {
        co_await DelayAsync(deadline - Clock::now(), linked.Token());
    }
    catch (const OperationCanceledError&)
    {
        if (token.IsCancellationRequested())
            throw;
        co_return false;
    }
    if (disposed_.IsCancellationRequested())
        co_return false;
    {
        const std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        const auto periodsSinceCreation = (now - created_) / period_;
        nextTick_ = created_ + (periodsSinceCreation + 1) * period_;
    }
    co_return true;
}

void PeriodicTimer::Dispose()
{
    disposed_.Cancel();
}

} // namespace orvik::runtime

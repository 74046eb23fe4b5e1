// Threads for work that holds its thread (file writes synced to disk), apart from the I/O pool.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvik::runtime
{

// A few threads of their own for blocking calls, so that a slow disk never holds up the sockets,
// timers and pushes of the I/O pool. Jobs run in no particular order; a caller that needs order
// awaits each job before it starts the next. The threads are made when the first job is handed
// over, not at construction: a process that never blocks on a file never pays for them, and its
// start-up does not either. Thread-safe.
class BlockingPool
{
public:
    explicit BlockingPool(std::size_t threadCount);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Lets every job already handed over finish, then joins the threads. Must not run on one of them.
    ~BlockingPool();

    std::size_t ThreadCount() const noexcept { return threadCount_; }
    // Whether the threads have been made (by a first call of `Executor`).
    bool HasStarted() const;
    // Makes the threads on its first call.
    boost::asio::any_io_executor Executor();

    // Runs `work` on one of the pool's threads and resumes the awaiting coroutine on its own
    // executor with the result, or rethrows what `work` threw. Once handed over, the job runs to
    // its end: cancelling the awaiting coroutine does not skip it or end the wait early, so what
    // the caller holds (a lock, the job's arguments) outlives the job.
    template <class Work> boost::asio::awaitable<std::invoke_result_t<Work&>> RunAsync(Work work)
    {
        return RunOn(Executor(), std::move(work));
    }

    // The same on any executor; a default-constructed (empty) one runs `work` on the calling thread.
    template <class Work>
    static boost::asio::awaitable<std::invoke_result_t<Work&>> RunOn(boost::asio::any_io_executor executor, Work work)
    {
        using Result = std::invoke_result_t<Work&>;
        if (!executor)
            co_return work();
        // A slot of its own that nothing ever signals: the caller's cancellation does not reach the job.
        boost::asio::cancellation_signal never;
        co_return co_await boost::asio::co_spawn(
            executor, [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
            boost::asio::bind_cancellation_slot(never.slot(), boost::asio::use_awaitable));
    }

private:
    std::size_t threadCount_;
    mutable std::mutex mutex_;
    std::optional<boost::asio::thread_pool> pool_;
};

} // namespace orvik::runtime

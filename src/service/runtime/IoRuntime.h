// The thread pool that runs every asynchronous operation of the service.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace orvik::runtime
{

// One io_context run by a fixed number of threads. The process owns exactly one; tests make their own.
class IoRuntime
{
public:
    explicit IoRuntime(std::size_t threadCount = DefaultThreadCount());
    IoRuntime(const IoRuntime&) = delete;
    IoRuntime& operator=(const IoRuntime&) = delete;
    // Stops the context and joins the threads.
    ~IoRuntime();

    static std::size_t DefaultThreadCount();

    // Starts the threads; does nothing when they are already running.
    void Start();
    // Stops the context: queued handlers are abandoned and the threads return as soon as they can.
    void Stop();
    // Waits for the threads to return. Must not be called from one of them.
    void Join();

    bool IsRunning() const;
    std::size_t ThreadCount() const noexcept { return threadCount_; }
    boost::asio::io_context& Context() noexcept { return context_; }
    boost::asio::any_io_executor Executor() { return context_.get_executor(); }

private:
    void RunThread();

    std::size_t threadCount_;
    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

namespace detail
{
template <class T> struct RunSyncHandler
{
    std::promise<T>* promise;

    void operator()(std::exception_ptr error, T value)
    {
        if (error)
        {
            promise->set_exception(error);
        }
        else
        {
            promise->set_value(std::move(value));
        }
    }
};

template <> struct RunSyncHandler<void>
{
    std::promise<void>* promise;

    void operator()(std::exception_ptr error)
    {
        if (error)
        {
            promise->set_exception(error);
        }
        else
        {
            promise->set_value();
        }
    }
};

// Queues the coroutine on the runtime; the future gives its result once it has ended.
template <class T>
std::future<T> Spawn(IoRuntime& runtime, boost::asio::awaitable<T> operation, std::promise<T>& promise)
{
    auto future = promise.get_future();
    boost::asio::co_spawn(runtime.Executor(), std::move(operation), RunSyncHandler<T>{&promise});
    return future;
}
} // namespace detail

// Runs a coroutine on the runtime and blocks the calling thread until it ends, rethrowing its
// exception. The runtime must be running and the caller must not be one of its threads.
template <class T> T RunSync(IoRuntime& runtime, boost::asio::awaitable<T> operation)
{
    std::promise<T> promise;
    return detail::Spawn(runtime, std::move(operation), promise).get();
}

// RunSync for a runtime that has not been started yet: the coroutine is queued first, so the first
// pool thread takes it up while the others are still being made, rather than after all of them.
template <class T> T StartAndRunSync(IoRuntime& runtime, boost::asio::awaitable<T> operation)
{
    std::promise<T> promise;
    auto future = detail::Spawn(runtime, std::move(operation), promise);
    runtime.Start();
    return future.get();
}

} // namespace orvik::runtime

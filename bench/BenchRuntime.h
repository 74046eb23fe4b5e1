#pragma once

// Runs coroutines of the code under measurement on the service's own thread pool, with a
// deadline, for the in-process benchmarks.

#include "service/runtime/IoRuntime.h"

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace orvik::bench
{

template <class T>
T RunOnPool(runtime::IoRuntime& runtime, boost::asio::awaitable<T> operation,
            std::chrono::seconds deadline = std::chrono::seconds(120))
{
    auto future = boost::asio::co_spawn(runtime.Executor(), std::move(operation), boost::asio::use_future);
    if (future.wait_for(deadline) != std::future_status::ready)
        throw std::runtime_error("the measured operation did not end within its deadline");
    return future.get();
}

inline double Milliseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

} // namespace orvik::bench

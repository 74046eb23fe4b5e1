#pragma once

// A fixture with a running thread pool for tests of coroutine code: Run awaits one operation
// with a deadline that fails the test instead of hanging it.

#include "service/logging/LogEntry.h"
#include "service/logging/LogLevel.h"
#include "service/runtime/IoRuntime.h"

#include <chrono>
#include <cstddef>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvik::test {

inline constexpr std::chrono::seconds RunDeadline{30};

template <class T> T RunWithDeadline(runtime::IoRuntime& runtime, boost::asio::awaitable<T> operation)
{
    auto future = boost::asio::co_spawn(runtime.Executor(), std::move(operation), boost::asio::use_future);
    if (future.wait_for(RunDeadline) != std::future_status::ready)
        throw std::runtime_error("the operation did not end within the test's deadline");
    return future.get();
}

// The messages of the entries at that level, in order.
inline std::vector<std::string> MessagesAt(const std::vector<logging::LogEntry>& entries, logging::LogLevel level)
{
    std::vector<std::string> messages;
    for (const logging::LogEntry& entry : entries)
    {
        if (entry.Level == level)
            messages.push_back(entry.Message);
    }
    return messages;
}

class RuntimeTest : public testing::Test
{
protected:
    explicit RuntimeTest(std::size_t threads = 2) : runtime_(threads) { runtime_.Start(); }

    ~RuntimeTest() override
    {
        runtime_.Stop();
        runtime_.Join();
    }

    template <class T> T Run(boost::asio::awaitable<T> operation)
    {
        return RunWithDeadline(runtime_, std::move(operation));
    }

    runtime::IoRuntime runtime_;
};

} // namespace orvik::test

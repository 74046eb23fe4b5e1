// What the I/O library's tests share: a runtime to run the coroutines on with a deadline on every
// wait, a simulated KR module, and helpers that catch a failure's text.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "io/iolib/TCPConnection.h"
#include "service/runtime/IoRuntime.h"
#include "sim/DeviceSimulator.h"

namespace orvik::io::test
{

using namespace std::chrono_literals;
namespace asio = boost::asio;

inline constexpr auto Deadline = 20s;

// Runs the coroutine on the runtime and waits for it at most `deadline`; a coroutine still
// running then fails the test.
template <class T>
T RunOn(runtime::IoRuntime& runtime, asio::awaitable<T> operation, std::chrono::milliseconds deadline = Deadline)
{
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(runtime.Executor(), std::move(operation), runtime::detail::RunSyncHandler<T>{&promise});
    if (future.wait_for(deadline) != std::future_status::ready)
    {
        ADD_FAILURE() << "the operation was still running after " << deadline.count() << " ms";
        throw std::runtime_error("deadline passed");
    }
    return future.get();
}

// The failure of type E that the operation ends with, as its message; a test failure (and the
// empty text) when it ends otherwise.
template <class E, class T> std::string FailureText(runtime::IoRuntime& runtime, asio::awaitable<T> operation)
{
    try
    {
        RunOn(runtime, std::move(operation));
        ADD_FAILURE() << "no failure";
    }
    catch (const E& failure)
    {
        return failure.what();
    }
    catch (const std::exception& other)
    {
        ADD_FAILURE() << "another failure: " << other.what();
    }
    return {};
}

// The pinger of tests: answers as told, never touches the network.
inline IcmpPinger FixedPinger(std::shared_ptr<bool> answer)
{
    return [answer](asio::ip::address, std::chrono::milliseconds) -> asio::awaitable<bool> { co_return *answer; };
}

// A runtime of its own and one simulated KR module (ASCII and Modbus on ports of the system's
// choosing).
class SimulatedModuleTest : public ::testing::Test
{
protected:
    explicit SimulatedModuleTest(const std::string& profile = "kr-726")
    {
        runtime_.Start();
        sim::DeviceOptions options(profile, {0});
        options.ServeIo = true;
        options.AsciiPort = 0;
        options.ModbusPort = 0;
        module_ = &simulator_.Add(options);
    }

    ~SimulatedModuleTest() override
    {
        runtime_.Stop();
        runtime_.Join();
    }

    std::shared_ptr<TCPConnection> Tcp(std::uint16_t port, std::int32_t timeout = 2000,
                                       std::int32_t connectTimeout = 5000)
    {
        return std::make_shared<TCPConnection>(runtime_.Executor(), module_->AddressText(), port, timeout,
                                               connectTimeout, FixedPinger(std::make_shared<bool>(true)));
    }

    template <class T> T Run(asio::awaitable<T> operation) { return RunOn(runtime_, std::move(operation)); }

    template <class E, class T> std::string FailureText(asio::awaitable<T> operation)
    {
        return test::FailureText<E>(runtime_, std::move(operation));
    }

    runtime::IoRuntime runtime_{2};
    sim::DeviceSimulator simulator_;
    sim::SimulatedDevice* module_ = nullptr;
};

} // namespace orvik::io::test

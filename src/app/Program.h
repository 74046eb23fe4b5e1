#pragma once

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace orvik::runtime {
class IoRuntime;
}

namespace orvik::app {

// The process's entry and composition root: reports its arguments, reads the command line,
// wires the services, serves JSON-RPC until the input ends or "system.shutdown", then shuts
// down in order.
class Program
{
public:
    // The exit code: 0 after an orderly shutdown; non-zero when start-up fails (the reason is
    // written to standard error first).
    static boost::asio::awaitable<int> RunAsync(std::span<const std::string> args, runtime::IoRuntime& runtime);
};

} // namespace orvik::app

#pragma once

#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace orvik::runtime {
class IoRuntime;
}

namespace orvik::service {
class IProcessTable;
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
    // `staleInstances`, when given, is where the stale-instance cleanup finds the processes to end
    // (from `BeginStaleInstanceScan`); without it the cleanup reads /proc itself.
    static boost::asio::awaitable<int> RunAsync(std::span<const std::string> args, runtime::IoRuntime& runtime,
                                                std::unique_ptr<service::IProcessTable> staleInstances = nullptr);

    // Starts the stale-instance cleanup's reading of /proc on a thread of its own, so that it runs
    // while the I/O threads are made and the first start-up steps go on. None when the arguments
    // ask for no cleanup (the elevated instance), cannot be read (start-up ends before the
    // cleanup), or no thread could be made.
    static std::unique_ptr<service::IProcessTable> BeginStaleInstanceScan(std::span<const std::string> args);
};

} // namespace orvik::app

#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace orvik::runtime {
class CancellationSource;
}

namespace orvik::app {

// SIGTERM, SIGINT and SIGHUP ask the service to stop: the first one runs the same orderly
// shutdown as the end of input (clients get their close, log lines are written, exit code 0);
// another one while that runs ends the process at once, with 128 + the signal's number as a shell
// reports a process a signal ended.
class ShutdownSignals
{
public:
    // Watches from now on; the first signal cancels the service token, which must outlive this.
    ShutdownSignals(const boost::asio::any_io_executor& executor, runtime::CancellationSource& serviceCancellation);
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;
    ~ShutdownSignals();

    // Ends the watch and waits until it has ended.
    boost::asio::awaitable<void> StopAsync();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace orvik::app

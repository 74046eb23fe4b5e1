#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace orvik::service {

// A terminating signal (SIGTERM, SIGINT, SIGHUP) still ends the process the way it always would,
// killed by that signal, but first `beforeExit` runs on one of the executor's threads: log lines
// and responses already handed to their writer threads are written out instead of being lost.
// `beforeExit` must bound its own waits. Destroying the object gives the signals back their
// default action.
class TerminationSignals
{
public:
    TerminationSignals(const boost::asio::any_io_executor& executor, std::function<void()> beforeExit);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orvik::service

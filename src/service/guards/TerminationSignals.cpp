#include "service/guards/TerminationSignals.h"

#include <csignal>
#include <utility>

#include <signal.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>

namespace orvik::service {

struct TerminationSignals::State
{
    State(const boost::asio::any_io_executor& executor, std::function<void()> beforeExit)
        : signals(executor, SIGTERM, SIGINT, SIGHUP), beforeExit(std::move(beforeExit))
    {
    }

    boost::asio::signal_set signals;
    std::function<void()> beforeExit;
};

TerminationSignals::TerminationSignals(const boost::asio::any_io_executor& executor, std::function<void()> beforeExit)
    : state_(std::make_shared<State>(executor, std::move(beforeExit)))
{
    state_->signals.async_wait([state = std::weak_ptr<State>(state_)](const boost::system::error_code& error, int signal) {
        if (error)
            return; // no longer watched
        if (const auto alive = state.lock())
        {
            try
            {
                alive->beforeExit();
            }
            catch (...)
            {
                // The process ends either way; what could not be written is lost.
            }
        }
        // The signal's own action, so that whoever sent it sees the process end by it.
        struct sigaction action
        {
        };
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), signal);
    });
}

TerminationSignals::~TerminationSignals()
{
    boost::system::error_code ignored;
    state_->signals.cancel(ignored);
    state_->signals.clear(ignored);
}

} // namespace orvik::service

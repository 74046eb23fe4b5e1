#include "app/ShutdownSignals.h"

#include "service/logging/FileLoggerProvider.h"
#include "service/runtime/Awaitables.h"
#include "service/runtime/Cancellation.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvik::app {

namespace asio = boost::asio;

struct ShutdownSignals::State
{
    State(const asio::any_io_executor& executor, runtime::CancellationSource& serviceCancellation)
        : strand(asio::make_strand(executor)), signals(strand, SIGTERM, SIGINT, SIGHUP), service(&serviceCancellation)
    {
    }

    void CancelService()
    {
        const std::lock_guard lock(mutex);
        if (service != nullptr)
            service->Cancel();
    }

    // The token's source may go before the watch has seen its cancellation.
    void Detach()
    {
        const std::lock_guard lock(mutex);
        service = nullptr;
    }

    asio::strand<asio::any_io_executor> strand;
    asio::signal_set signals;
    runtime::AsyncSignal ended;

    std::mutex mutex;
    runtime::CancellationSource* service;
};

namespace {

constexpr std::chrono::milliseconds SecondSignalFlushLimit{500};

asio::awaitable<void> WatchAsync(std::shared_ptr<ShutdownSignals::State> state)
{
    bool stopping = false;
    for (;;)
    {
        const auto [error, number] = co_await state->signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error)
            break; // the watch was ended
        if (stopping)
        {
            // Asked twice: whoever asks again does not want to wait for the orderly end. Only the
            // lines already logged and still with the log writer are worth a moment.
            logging::FlushAllFileLoggers(SecondSignalFlushLimit);
            std::_Exit(128 + number);
        }
        // The dispatcher stops reading and the shutdown runs as at the end of input.
        stopping = true;
        state->CancelService();
    }
}

} // namespace

ShutdownSignals::ShutdownSignals(const asio::any_io_executor& executor, runtime::CancellationSource& serviceCancellation)
    : state_(std::make_shared<State>(executor, serviceCancellation))
{
    auto onEnd = [state = state_](std::exception_ptr) { state->ended.Set(); };
    asio::co_spawn(state_->strand, WatchAsync(state_), std::move(onEnd));
}

ShutdownSignals::~ShutdownSignals()
{
    // Also on the early returns of a failed start-up; the watch holds its own state.
    state_->Detach();
    asio::dispatch(state_->strand, [state = state_] { state->signals.cancel(); });
}

asio::awaitable<void> ShutdownSignals::StopAsync()
{
    state_->Detach();
    asio::dispatch(state_->strand, [state = state_] { state->signals.cancel(); });
    co_await state_->ended.WaitAsync();
}

} // namespace orvik::app

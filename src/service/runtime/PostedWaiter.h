#pragma once

// For the runtime's own wait queues (AsyncSignal, AsyncMutex): a suspended waiter, type-erased.

#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace orvik::runtime::detail
{

// Type-erased, move-only waiting coroutine.
class PostedWaiter
{
public:
    virtual ~PostedWaiter() = default;
    // Completion always goes through the handler's executor, never inline, so that whoever wakes
    // the waiter (a Set, an unlock, a cancellation) never runs it on the caller's stack.
    virtual void Complete(boost::system::error_code error) = 0;
};

template <class Handler> class PostedWaiterFor final : public PostedWaiter
{
public:
    explicit PostedWaiterFor(Handler handler) : handler_(std::move(handler)) {}

    void Complete(boost::system::error_code error) override
    {
        auto executor = boost::asio::get_associated_executor(handler_);
        boost::asio::post(executor, boost::asio::append(std::move(handler_), error));
    }

private:
    Handler handler_;
};

} // namespace orvik::runtime::detail

#include "upgrade/rpc/OperationPushQueue.h"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

namespace orvik::upgrade {

OperationPushQueue::OperationPushQueue(const boost::asio::any_io_executor& executor)
    : strand_(boost::asio::make_strand(executor))
{
}

void OperationPushQueue::Post(Push push)
{
    // A strand runs its handlers in the order they were posted and one at a time, on whichever
    // pool thread is free; the handler holds the strand, so the queue itself may go first.
    boost::asio::post(strand_, [push = std::move(push)] {
        try
        {
            push();
        }
        catch (const std::exception&)
        {
            // A push is a message to clients, not part of the operation: losing one must not end
            // the pool thread or the pushes behind it.
        }
    });
}

} // namespace orvik::upgrade

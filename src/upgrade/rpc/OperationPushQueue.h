#pragma once

// The pushes of one upgrade operation (its progress reports, its failure report and the recovery
// push that ends it), handed to the thread pool one after another in the order they were made.
// Posting never waits: the operation goes on while its pushes are made, yet a client never sees
// "upgrade.complete" before the last "upgrade.progress". Operations have queues of their own, so
// one operation's slow push holds up no other.
//
// Post may be called from any thread; pushes posted from one thread run in that order, never two
// at once. A push that fails is dropped (the next one still runs). The queue may be dropped as soon
// as the last push is posted: what is queued still runs.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace orvik::upgrade {

class OperationPushQueue
{
public:
    using Push = std::function<void()>;

    explicit OperationPushQueue(const boost::asio::any_io_executor& executor);

    void Post(Push push);

private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
};

} // namespace orvik::upgrade

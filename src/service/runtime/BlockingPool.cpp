#include "service/runtime/BlockingPool.h"

#include <algorithm>

namespace orvik::runtime
{

BlockingPool::BlockingPool(std::size_t threadCount) : threadCount_(std::max<std::size_t>(1, threadCount))
{
}

BlockingPool::~BlockingPool()
{
    // Without a stop first, join waits until the queue is empty: a write handed over is finished,
    // not abandoned halfway through its steps.
    if (pool_)
        pool_->join();
}

bool BlockingPool::HasStarted() const
{
    const std::lock_guard lock(mutex_);
    return pool_.has_value();
}

boost::asio::any_io_executor BlockingPool::Executor()
{
    const std::lock_guard lock(mutex_);
    if (!pool_)
        pool_.emplace(threadCount_);
    return pool_->get_executor();
}

} // namespace orvik::runtime

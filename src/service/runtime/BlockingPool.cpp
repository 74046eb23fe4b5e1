#include "service/runtime/BlockingPool.h"

#include <algorithm>

namespace orvik::runtime
{

BlockingPool::BlockingPool(std::size_t threadCount)
    : threadCount_(std::max<std::size_t>(1, threadCount)), pool_(threadCount_)
{
}

BlockingPool::~BlockingPool()
{
    // Without a stop first, join waits until the queue is empty: a write handed over is finished,
    // not abandoned halfway through its steps.
    pool_.join();
}

} // namespace orvik::runtime

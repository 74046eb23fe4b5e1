#include "sim/RequestLog.h"

#include <utility>

namespace orvik::sim
{

void RequestLog::Add(HttpRequest request)
{
    {
        const std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    added_.notify_all();
}

void RequestLog::Clear()
{
    const std::lock_guard lock(mutex_);
    requests_.clear();
}

std::vector<HttpRequest> RequestLog::All() const
{
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> RequestLog::Targets() const
{
    const std::lock_guard lock(mutex_);
    std::vector<std::string> targets;
    targets.reserve(requests_.size());
    for (const auto& request : requests_)
        targets.push_back(request.Target);
    return targets;
}

std::size_t RequestLog::Count() const
{
    const std::lock_guard lock(mutex_);
    return requests_.size();
}

bool RequestLog::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

} // namespace orvik::sim

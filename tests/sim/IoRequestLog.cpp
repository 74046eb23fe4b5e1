#include "sim/IoRequestLog.h"

namespace orvik::sim
{

void IoRequestLog::Add(IoRequest request)
{
    {
        const std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    added_.notify_all();
}

void IoRequestLog::Clear()
{
    const std::lock_guard lock(mutex_);
    requests_.clear();
}

std::vector<IoRequest> IoRequestLog::All() const
{
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> IoRequestLog::AsciiTexts() const
{
    const std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& request : requests_)
    {
        if (request.Protocol == IoProtocolKind::Ascii)
            texts.push_back(request.Bytes.substr(0, request.Bytes.find('\r')));
    }
    return texts;
}

std::size_t IoRequestLog::Count() const
{
    const std::lock_guard lock(mutex_);
    return requests_.size();
}

bool IoRequestLog::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

} // namespace orvik::sim

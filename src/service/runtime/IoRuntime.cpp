#include "service/runtime/IoRuntime.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace orvik::runtime
{

IoRuntime::IoRuntime(std::size_t threadCount)
    : threadCount_(std::max<std::size_t>(1, threadCount)), context_(static_cast<int>(threadCount_))
{
}

IoRuntime::~IoRuntime()
{
    Stop();
    Join();
}

std::size_t IoRuntime::DefaultThreadCount()
{
    const std::size_t hardware = std::thread::hardware_concurrency();
    return std::min<std::size_t>(4, std::max<std::size_t>(2, hardware));
}

void IoRuntime::Start()
{
    if (!threads_.empty())
    {
        return;
    }
    context_.restart();
    work_.emplace(context_.get_executor());
    threads_.reserve(threadCount_);
    for (std::size_t i = 0; i < threadCount_; ++i)
    {
        threads_.emplace_back([this] { RunThread(); });
    }
}

void IoRuntime::Stop()
{
    work_.reset();
    context_.stop();
}

void IoRuntime::Join()
{
    const auto self = std::this_thread::get_id();
    if (std::any_of(threads_.begin(), threads_.end(),
                    [&](const std::thread& t) { return t.get_id() == self; }))
    {
        throw std::logic_error("IoRuntime::Join called from one of its own threads");
    }
    for (auto& thread : threads_)
    {
        if (thread.joinable())
        {
            thread.join();
        }
    }
    threads_.clear();
}

bool IoRuntime::IsRunning() const
{
    return !threads_.empty() && !context_.stopped();
}

void IoRuntime::RunThread()
{
    // A handler that throws must not take the whole pool down with it; the context keeps running.
    for (;;)
    {
        try
        {
            context_.run();
            return;
        }
        catch (const std::exception& error)
        {
            std::cerr << "[runtime] Unhandled exception on the thread pool: " << error.what() << std::endl;
        }
        catch (...)
        {
            std::cerr << "[runtime] Unhandled exception on the thread pool" << std::endl;
        }
    }
}

} // namespace orvik::runtime

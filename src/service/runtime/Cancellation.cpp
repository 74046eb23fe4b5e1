#include "service/runtime/Cancellation.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "service/runtime/Errors.h"

namespace orvik::runtime
{

namespace detail
{

class CancellationState : public std::enable_shared_from_this<CancellationState>
{
public:
    bool IsCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // Returns 0 when the callback already ran because cancellation had been requested.
    std::uint64_t Add(std::function<void()>& callback)
    {
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_.load(std::memory_order_relaxed))
            {
                const std::uint64_t id = ++nextId_;
                callbacks_.emplace(id, std::move(callback));
                return id;
            }
        }
        callback();
        return 0;
    }

    void Remove(std::uint64_t id) noexcept
    {
        std::unique_lock lock(mutex_);
        if (auto node = callbacks_.extract(id))
        {
            // Whatever the callback captured may unregister more callbacks when it goes.
            lock.unlock();
            return;
        }
        // Returning while the callback still runs elsewhere would let its owner free what it uses;
        // from inside the callback, waiting would never end.
        if (runningId_ == id && runningThread_ != std::this_thread::get_id())
        {
            callbackDone_.wait(lock, [&] { return runningId_ != id; });
        }
    }

    void Cancel()
    {
        std::unique_lock lock(mutex_);
        if (cancelled_.load(std::memory_order_relaxed))
        {
            return;
        }
        cancelled_.store(true, std::memory_order_release);
        runningThread_ = std::this_thread::get_id();
        std::exception_ptr firstError;
        while (!callbacks_.empty())
        {
            auto node = callbacks_.extract(callbacks_.begin());
            runningId_ = node.key();
            lock.unlock();
            try
            {
                node.mapped()();
            }
            catch (...)
            {
                if (!firstError)
                {
                    firstError = std::current_exception();
                }
            }
            // The callback object goes before anyone waiting in Remove() is released.
            node = {};
            lock.lock();
            runningId_ = 0;
            callbackDone_.notify_all();
        }
        lock.unlock();
        StopTimer();
        if (firstError)
        {
            std::rethrow_exception(firstError);
        }
    }

    void CancelAfter(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration delay)
    {
        std::lock_guard lock(timerMutex_);
        if (IsCancelled())
        {
            return;
        }
        if (!timer_)
        {
            timer_ = std::make_unique<boost::asio::steady_timer>(executor);
        }
        const std::uint64_t generation = ++timerGeneration_;
        timer_->expires_after(delay);
        // A wait that had already expired when the timer was restarted may still complete with
        // success; the generation keeps it from cancelling early.
        timer_->async_wait(
            [weak = weak_from_this(), generation](const boost::system::error_code& error)
            {
                auto self = weak.lock();
                if (error || !self)
                {
                    return;
                }
                {
                    std::lock_guard lock(self->timerMutex_);
                    if (self->timerGeneration_ != generation || !self->timer_)
                    {
                        return;
                    }
                }
                self->Cancel();
            });
    }

    void StopTimer() noexcept
    {
        std::unique_ptr<boost::asio::steady_timer> timer;
        {
            std::lock_guard lock(timerMutex_);
            ++timerGeneration_;
            timer = std::move(timer_);
        }
        // Destroying the timer aborts its pending wait; the handler holds only a weak reference.
    }

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable callbackDone_;
    std::map<std::uint64_t, std::function<void()>> callbacks_;
    std::uint64_t nextId_ = 0;
    std::uint64_t runningId_ = 0;
    std::thread::id runningThread_;

    std::mutex timerMutex_;
    std::unique_ptr<boost::asio::steady_timer> timer_;
    std::uint64_t timerGeneration_ = 0;
};

} // namespace detail

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0))
{
}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept
{
    if (this != &other)
    {
        Dispose();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancellationRegistration::~CancellationRegistration()
{
    Dispose();
}

void CancellationRegistration::Dispose() noexcept
{
    auto state = std::move(state_);
    const std::uint64_t id = std::exchange(id_, 0);
    if (state && id != 0)
    {
        state->Remove(id);
    }
}

bool CancellationToken::IsCancellationRequested() const noexcept
{
    return state_ && state_->IsCancelled();
}

void CancellationToken::ThrowIfCancellationRequested() const
{
    if (IsCancellationRequested())
    {
        throw OperationCanceledError();
    }
}

CancellationRegistration CancellationToken::Register(std::function<void()> callback) const
{
    if (!state_ || !callback)
    {
        return {};
    }
    const std::uint64_t id = state_->Add(callback);
    if (id == 0)
    {
        return {};
    }
    return CancellationRegistration(state_, id);
}

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancellationState>())
{
}

CancellationSource::CancellationSource(CancellationSource&&) noexcept = default;

CancellationSource& CancellationSource::operator=(CancellationSource&& other) noexcept
{
    if (this != &other)
    {
        links_.clear();
        if (state_)
        {
            state_->StopTimer();
        }
        state_ = std::move(other.state_);
        links_ = std::move(other.links_);
    }
    return *this;
}

CancellationSource::~CancellationSource()
{
    links_.clear();
    if (state_)
    {
        state_->StopTimer();
    }
}

CancellationSource CancellationSource::CreateLinked(std::span<const CancellationToken> parents)
{
    CancellationSource linked;
    linked.links_.reserve(parents.size());
    for (const auto& parent : parents)
    {
        // Weak, so that a parent living for the whole process does not keep every child alive.
        std::weak_ptr<detail::CancellationState> weak = linked.state_;
        auto registration = parent.Register(
            [weak]
            {
                if (auto state = weak.lock())
                {
                    state->Cancel();
                }
            });
        linked.links_.push_back(std::move(registration));
        if (linked.IsCancellationRequested())
        {
            break;
        }
    }
    return linked;
}

CancellationToken CancellationSource::Token() const
{
    return CancellationToken(state_);
}

bool CancellationSource::IsCancellationRequested() const noexcept
{
    return state_ && state_->IsCancelled();
}

void CancellationSource::Cancel()
{
    if (state_)
    {
        state_->Cancel();
    }
}

void CancellationSource::CancelAfter(const boost::asio::any_io_executor& executor,
                                     std::chrono::steady_clock::duration delay)
{
    if (state_)
    {
        state_->CancelAfter(executor, delay);
    }
}

} // namespace orvik::runtime

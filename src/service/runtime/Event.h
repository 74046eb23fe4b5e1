// A multicast event whose handlers run synchronously on the raising thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvik::runtime
{

namespace detail
{
struct EventSlot
{
    std::uint64_t id;
    std::atomic<bool> active{true};
};

// Type-independent part shared by every event, so that Subscription needs no template argument.
class EventCore
{
public:
    virtual ~EventCore() = default;
    virtual void Remove(std::uint64_t id) = 0;
};
} // namespace detail

// Unsubscribes its handler when destroyed. Movable; does nothing once the event is gone.
class Subscription
{
public:
    Subscription() = default;
    Subscription(std::weak_ptr<detail::EventCore> event, std::uint64_t id) : event_(std::move(event)), id_(id)
    {
    }
    Subscription(Subscription&& other) noexcept
        : event_(std::move(other.event_)), id_(std::exchange(other.id_, 0))
    {
    }
    Subscription& operator=(Subscription&& other) noexcept
    {
        if (this != &other)
        {
            Unsubscribe();
            event_ = std::move(other.event_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Unsubscribe(); }

    // Once this returns, the handler is not started again, not even later in a raise that is under
    // way; a call already running on another thread is not waited for.
    void Unsubscribe() noexcept
    {
        const std::uint64_t id = std::exchange(id_, 0);
        if (auto event = event_.lock(); event && id != 0)
        {
            event->Remove(id);
        }
        event_.reset();
    }

    // Leaves the handler subscribed for the life of the event.
    void Release() noexcept
    {
        event_.reset();
        id_ = 0;
    }

    bool IsActive() const noexcept { return id_ != 0 && !event_.expired(); }

private:
    std::weak_ptr<detail::EventCore> event_;
    std::uint64_t id_ = 0;
};

// Raise() calls the handlers in subscription order on a snapshot taken when it starts: a handler
// subscribed during a raise is first called by the next one, and an unsubscribed handler is skipped.
// An exception from a handler propagates to the raiser and the remaining handlers of that raise are
// not called; the event itself stays intact.
template <class... Args> class Event
{
public:
    using Handler = std::function<void(Args...)>;

    Event() : core_(std::make_shared<Core>()) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    [[nodiscard]] Subscription Subscribe(Handler handler)
    {
        const std::uint64_t id = core_->Add(std::move(handler));
        return Subscription(core_, id);
    }

    void SubscribeForever(Handler handler) { core_->Add(std::move(handler)); }

    template <class... CallArgs> void Raise(CallArgs&&... args) const
    {
        const auto snapshot = core_->Snapshot();
        for (const auto& entry : *snapshot)
        {
            if (entry.slot->active.load(std::memory_order_acquire))
            {
                entry.handler(args...);
            }
        }
    }

    std::size_t HandlerCount() const { return core_->Snapshot()->size(); }

private:
    struct Entry
    {
        std::shared_ptr<detail::EventSlot> slot;
        Handler handler;
    };
    using List = std::vector<Entry>;

    class Core final : public detail::EventCore
    {
    public:
        std::uint64_t Add(Handler handler)
        {
            std::lock_guard lock(mutex_);
            auto next = std::make_shared<List>(*entries_);
            const std::uint64_t id = ++nextId_;
            auto slot = std::make_shared<detail::EventSlot>();
            slot->id = id;
            next->push_back(Entry{std::move(slot), std::move(handler)});
            entries_ = std::move(next);
            return id;
        }

        void Remove(std::uint64_t id) override
        {
            // The old list may hold the last reference to a handler whose captures unsubscribe other
            // handlers when they go; declared first, it is released after the lock.
            std::shared_ptr<const List> previous;
            std::lock_guard lock(mutex_);
            auto next = std::make_shared<List>();
            next->reserve(entries_->size());
            for (const auto& entry : *entries_)
            {
                if (entry.slot->id == id)
                {
                    entry.slot->active.store(false, std::memory_order_release);
                }
                else
                {
                    next->push_back(entry);
                }
            }
            previous = std::exchange(entries_, std::move(next));
        }

        std::shared_ptr<const List> Snapshot() const
        {
            std::lock_guard lock(mutex_);
            return entries_;
        }

    private:
        mutable std::mutex mutex_;
        std::shared_ptr<const List> entries_ = std::make_shared<const List>();
        std::uint64_t nextId_ = 0;
    };

    std::shared_ptr<Core> core_;
};

} // namespace orvik::runtime

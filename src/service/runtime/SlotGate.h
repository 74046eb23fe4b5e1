#pragma once

#include "service/runtime/Cancellation.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace orvik::runtime
{

// A counting gate: at most `slots` holders at once, waiters served in arrival order. Shared by
// whoever takes and gives back slots (hold it by shared_ptr when holders outlive the taker).
// Thread-safe.
class SlotGate
{
public:
    explicit SlotGate(std::size_t slots);
    SlotGate(const SlotGate&) = delete;
    SlotGate& operator=(const SlotGate&) = delete;

    // Takes a slot, waiting for one; OperationCanceledError when the token fires first (no slot
    // is then held).
    boost::asio::awaitable<void> AcquireAsync(CancellationToken token);
    // Gives one slot back; the longest waiter gets it.
    void Release();
    std::size_t FreeSlots() const;

private:
    struct Waiter;
    mutable std::mutex mutex_;
    std::size_t free_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Gives its slot back when it goes.
class SlotLease
{
public:
    explicit SlotLease(std::shared_ptr<SlotGate> gate) noexcept : gate_(std::move(gate)) {}
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;
    SlotLease(SlotLease&& other) noexcept = default;
    ~SlotLease()
    {
        if (gate_)
            gate_->Release();
    }

private:
    std::shared_ptr<SlotGate> gate_;
};

} // namespace orvik::runtime

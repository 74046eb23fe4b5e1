#pragma once

#include "service/runtime/Cancellation.h"

#include <atomic>
#include <mutex>

namespace orvik::bridge {
class StreamingBridge;
}

namespace orvik::upgrade {

// The group's way to the bridge: once closed, a background upgrade or transfer that is still
// running pushes nothing, and Close waits for a push in progress, so the bridge may go after it.
class UpgradePushGate
{
public:
    explicit UpgradePushGate(bridge::StreamingBridge* bridge) : bridge_(bridge) {}

    template <class Action> void Push(Action&& push)
    {
        const std::lock_guard lock(mutex_);
        if (bridge_)
            push(*bridge_);
    }

    void Close()
    {
        const std::lock_guard lock(mutex_);
        bridge_ = nullptr;
    }

private:
    std::mutex mutex_;
    bridge::StreamingBridge* bridge_;
};

// The background upgrades and transfers of the group: how many run, and the source that ends
// them when the process leaves.
struct UpgradeBackgroundWork
{
    runtime::CancellationSource Exit;
    std::atomic<int> Running{0};
};

} // namespace orvik::upgrade

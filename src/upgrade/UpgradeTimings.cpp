#include "upgrade/UpgradeTimings.h"

#include "service/runtime/Awaitables.h"

namespace orvik::upgrade {

namespace {

class SteadyClock final : public IUpgradeClock
{
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }

    boost::asio::awaitable<void> DelayAsync(std::chrono::steady_clock::duration delay,
                                            runtime::CancellationToken token) const override
    {
        co_await runtime::DelayAsync(delay, std::move(token));
    }
};

} // namespace

std::shared_ptr<const IUpgradeClock> SteadyUpgradeClock()
{
    static const auto clock = std::make_shared<const SteadyClock>();
    return clock;
}

} // namespace orvik::upgrade

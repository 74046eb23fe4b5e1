#include "upgrade/RecoveryArmingState.h"

#include "service/logging/LogCategories.h"

#include <ostream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orvik::upgrade {

using logging::LogLevel;

const logging::LogEvent<std::string, std::string> RecoveryArmingState::LogArmed{
    LogLevel::Information, 486458872, "LogArmed",
    "Recovery armed for MAC={Mac} (firmware={Firmware}). Listening for BOOTP for 5 minutes."};
const logging::LogEvent<std::string> RecoveryArmingState::LogDisarmed{LogLevel::Information, 516797490, "LogDisarmed",
                                                                      "Recovery disarmed for MAC={Mac}"};
const logging::LogEvent<std::string> RecoveryArmingState::LogIdleExpired{
    LogLevel::Information, 418965068, "LogIdleExpired",
    "Recovery idle window expired for MAC={Mac} \u2014 disarming and shutting down monitor."};

std::string RecoveryContext::ToString() const
{
    return "RecoveryContext { Mac = " + Mac + ", FirmwarePath = " + FirmwarePath +
           ", DeviceIp = " + DeviceIp.to_string() + ", LocalIp = " + (LocalIp ? LocalIp->to_string() : std::string()) +
           ", SubnetMask = " + SubnetMask.to_string() + " }";
}

std::ostream& operator<<(std::ostream& out, const RecoveryContext& context)
{
    return out << context.ToString();
}

namespace {

class SteadyRecoveryTimer final : public IRecoveryTimer
{
public:
    SteadyRecoveryTimer(const boost::asio::any_io_executor& executor, std::chrono::milliseconds duration,
                        std::function<void()> fired)
        : timer_(std::make_shared<boost::asio::steady_timer>(executor, duration))
    {
        // The wait keeps its timer alive: the timer may be dropped by another thread while its
        // wait is pending. A cancelled wait ends without calling back.
        timer_->async_wait([timer = timer_, fired = std::move(fired)](const boost::system::error_code& error) {
            static_cast<void>(timer);
            if (!error)
                fired();
        });
    }

    // Asio timers are not safe to touch from two threads at once: the cancel is posted to the
    // timer's executor, where the wait's completion also runs.
    void Cancel() override
    {
        boost::asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
    }

private:
    std::shared_ptr<boost::asio::steady_timer> timer_;
};

std::int64_t SystemUnixNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

RecoveryTimerFactory SteadyRecoveryTimers(boost::asio::any_io_executor executor)
{
    return [executor = std::move(executor)](std::chrono::milliseconds duration,
                                            std::function<void()> fired) -> std::unique_ptr<IRecoveryTimer> {
        return std::make_unique<SteadyRecoveryTimer>(executor, duration, std::move(fired));
    };
}

RecoveryArmingState::RecoveryArmingState(const logging::LoggerFactory& loggers, RecoveryTimerFactory timers,
                                         RecoveryArmingSettings settings)
    : logger_(loggers.CreateLogger(std::string(logging::kUpgradeCategory))), timers_(std::move(timers)),
      settings_(std::move(settings))
{
    if (!settings_.UnixNowMs)
        settings_.UnixNowMs = SystemUnixNowMs;
}

RecoveryArmingState::~RecoveryArmingState()
{
    const std::lock_guard lock(mutex_);
    StopTimerLocked();
}

std::shared_ptr<const RecoveryContext> RecoveryArmingState::Snapshot() const
{
    const std::lock_guard lock(mutex_);
    return context_;
}

void RecoveryArmingState::SetOnIdleExpired(IdleExpiredCallback callback)
{
    const std::lock_guard lock(mutex_);
    onIdleExpired_ = std::move(callback);
}

std::int64_t RecoveryArmingState::ArmAfterFailure(std::string mac, std::string firmwarePath,
                                                  boost::asio::ip::address_v4 deviceIp,
                                                  std::optional<boost::asio::ip::address_v4> localIp,
                                                  boost::asio::ip::address_v4 subnetMask)
{
    auto context = std::make_shared<const RecoveryContext>(
        RecoveryContext{std::move(mac), std::move(firmwarePath), deviceIp, localIp, subnetMask});
    std::int64_t expiresAtMs = 0;
    {
        const std::lock_guard lock(mutex_);
        context_ = context;
        expiresAtMs = ResetTimerLocked();
    }
    logger_.Log(LogArmed, context->Mac, context->FirmwarePath);
    return expiresAtMs;
}

std::optional<std::string> RecoveryArmingState::Disarm()
{
    const std::lock_guard lock(mutex_);
    std::optional<std::string> mac;
    if (context_)
        mac = context_->Mac;
    context_.reset();
    StopTimerLocked();
    if (mac)
        logger_.Log(LogDisarmed, *mac);
    return mac;
}

void RecoveryArmingState::Dispose()
{
    const std::lock_guard lock(mutex_);
    StopTimerLocked();
    context_.reset();
}

std::int64_t RecoveryArmingState::ResetTimerLocked()
{
    StopTimerLocked();
    const std::uint64_t generation = ++generation_;
    timer_ = timers_(settings_.Window, [weak = weak_from_this(), generation] {
        if (const auto self = weak.lock())
            self->OnIdleTimerFired(generation);
    });
    return settings_.UnixNowMs() + settings_.Window.count();
}

void RecoveryArmingState::StopTimerLocked()
{
    if (timer_)
    {
        timer_->Cancel();
        timer_.reset();
    }
    // Whatever callback of the old timer still comes finds another number.
    ++generation_;
}

void RecoveryArmingState::OnIdleTimerFired(std::uint64_t generation)
{
    std::optional<std::string> mac;
    IdleExpiredCallback callback;
    {
        const std::lock_guard lock(mutex_);
        if (generation != generation_ || !timer_)
            return;
        if (context_)
            mac = context_->Mac;
        callback = onIdleExpired_;
        context_.reset();
        StopTimerLocked();
    }
    if (!mac)
        return;
    logger_.Log(LogIdleExpired, *mac);
    if (callback)
        callback(*mac);
}

} // namespace orvik::upgrade

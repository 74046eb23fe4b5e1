#pragma once

// The elevated instance's recovery window: after a failed upgrade or recovery transfer it keeps,
// for one device and five minutes, what is needed to serve that device's bootloader again, so
// that a recovery transfer without parameters can fall back on it. At most one device is armed;
// arming again replaces it and restarts the window.
//
// Every operation may be called from any thread (RPC requests, background transfers, the
// window's timer). All state is read and written under one lock, and nothing waits while it is
// held: stopping a timer does not wait for a callback that has started. The expiry's log line
// and callback run after the lock is released, so the callback may call back into this object.

#include "service/host/ServiceContainer.h"
#include "service/logging/Logger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace orvik::upgrade {

// What a recovery transfer needs of the device it serves; immutable once made.
struct RecoveryContext
{
    // As the caller gave it, never normalised.
    std::string Mac;
    std::string FirmwarePath;
    boost::asio::ip::address_v4 DeviceIp;
    // This host's address on the device's network, when one was found.
    std::optional<boost::asio::ip::address_v4> LocalIp;
    boost::asio::ip::address_v4 SubnetMask;

    friend bool operator==(const RecoveryContext&, const RecoveryContext&) = default;
    // "RecoveryContext { Mac = …, FirmwarePath = …, DeviceIp = …, LocalIp = …, SubnetMask = … }".
    std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const RecoveryContext& context);

// One started wait of the window. Cancel keeps a callback that has not started from doing
// anything that matters (the state checks its generation anyway) and never waits for one that has.
class IRecoveryTimer
{
public:
    virtual ~IRecoveryTimer() = default;
    virtual void Cancel() = 0;
};

// Starts a one-shot wait that calls `fired` once, `duration` from now, on some thread.
using RecoveryTimerFactory =
    std::function<std::unique_ptr<IRecoveryTimer>(std::chrono::milliseconds duration, std::function<void()> fired)>;

// A factory of Asio steady timers on the executor.
RecoveryTimerFactory SteadyRecoveryTimers(boost::asio::any_io_executor executor);

struct RecoveryArmingSettings
{
    static constexpr std::chrono::milliseconds DefaultWindow{std::chrono::minutes(5)};

    std::chrono::milliseconds Window = DefaultWindow;
    // The current UTC time in Unix milliseconds: what "expiresAtMs" is counted from.
    std::function<std::int64_t()> UnixNowMs;
};

// Made with std::make_shared only: the window's timer holds it weakly while its callback runs.
class RecoveryArmingState : public service::IDisposable, public std::enable_shared_from_this<RecoveryArmingState>
{
public:
    static const logging::LogEvent<std::string, std::string> LogArmed;
    static const logging::LogEvent<std::string> LogDisarmed;
    static const logging::LogEvent<std::string> LogIdleExpired;

    using IdleExpiredCallback = std::function<void(const std::string& mac)>;

    RecoveryArmingState(const logging::LoggerFactory& loggers, RecoveryTimerFactory timers,
                        RecoveryArmingSettings settings = {});
    ~RecoveryArmingState() override;

    RecoveryArmingState(const RecoveryArmingState&) = delete;
    RecoveryArmingState& operator=(const RecoveryArmingState&) = delete;

    // The armed context, or none.
    std::shared_ptr<const RecoveryContext> Snapshot() const;
    // Replaces any earlier callback; it is called with the MAC when a window expires.
    void SetOnIdleExpired(IdleExpiredCallback callback);
    // Arms (or re-arms) for this device and restarts the window; the window's end in Unix
    // milliseconds (UTC).
    std::int64_t ArmAfterFailure(std::string mac, std::string firmwarePath, boost::asio::ip::address_v4 deviceIp,
                                 std::optional<boost::asio::ip::address_v4> localIp,
                                 boost::asio::ip::address_v4 subnetMask);
    // The MAC that was armed, or none (nothing logged then).
    std::optional<std::string> Disarm();
    // Stops the window and forgets the device, silently; the callback stays. It may be armed again.
    void Dispose() override;

private:
    // Called with the lock held.
    std::int64_t ResetTimerLocked();
    void StopTimerLocked();
    void OnIdleTimerFired(std::uint64_t generation);

    logging::Logger logger_;
    RecoveryTimerFactory timers_;
    RecoveryArmingSettings settings_;
    mutable std::mutex mutex_;
    std::shared_ptr<const RecoveryContext> context_;
    std::unique_ptr<IRecoveryTimer> timer_;
    // The current timer's number: a callback of an older one (replaced, disarmed or disposed
    // before it got the lock) does nothing.
    std::uint64_t generation_ = 0;
    IdleExpiredCallback onIdleExpired_;
};

} // namespace orvik::upgrade

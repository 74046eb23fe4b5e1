// The recovery window: arming, re-arming, disarming and expiry on an injected clock and timer
// (the test fires the timer), the late callback of a timer that was replaced, and arming,
// disarming and real expiries from several threads at once.
#include "upgrade/RecoveryArmingState.h"

#include "support/CapturingLogSink.h"
#include "support/RuntimeTest.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvik::upgrade {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;
using Texts = std::vector<std::string>;

// Timers the test fires by hand, in any order, also after they were cancelled (a callback that
// was already queued when its timer was replaced).
class ManualTimers
{
public:
    struct Started
    {
        std::chrono::milliseconds Duration;
        std::function<void()> Fired;
        std::shared_ptr<std::atomic<bool>> Cancelled;
    };

    RecoveryTimerFactory Factory()
    {
        return [this](std::chrono::milliseconds duration, std::function<void()> fired) {
            auto cancelled = std::make_shared<std::atomic<bool>>(false);
            {
                const std::lock_guard lock(mutex_);
                started_.push_back({duration, std::move(fired), cancelled});
            }
            struct Timer final : IRecoveryTimer
            {
                std::shared_ptr<std::atomic<bool>> Cancelled;
                void Cancel() override { Cancelled->store(true); }
            };
            auto timer = std::make_unique<Timer>();
            timer->Cancelled = std::move(cancelled);
            return timer;
        };
    }

    // Calls the n-th timer's callback whether or not it was cancelled.
    void Fire(std::size_t n)
    {
        std::function<void()> fired;
        {
            const std::lock_guard lock(mutex_);
            fired = started_.at(n).Fired;
        }
        fired();
    }

    Started At(std::size_t n) const
    {
        const std::lock_guard lock(mutex_);
        return started_.at(n);
    }

    std::size_t Count() const
    {
        const std::lock_guard lock(mutex_);
        return started_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Started> started_;
};

class RecoveryArmingStateTest : public testing::Test
{
protected:
    RecoveryArmingStateTest() { loggers_.SetSink(log_); }

    std::shared_ptr<RecoveryArmingState> Make()
    {
        RecoveryArmingSettings settings;
        settings.UnixNowMs = [this] { return nowMs_.load(); };
        auto state = std::make_shared<RecoveryArmingState>(loggers_, timers_.Factory(), settings);
        state->SetOnIdleExpired([this](const std::string& mac) {
            const std::lock_guard lock(mutex_);
            expired_.push_back(mac);
        });
        return state;
    }

    std::int64_t Arm(RecoveryArmingState& state, const std::string& mac, const std::string& path = "/fw/kr.bin")
    {
        return state.ArmAfterFailure(mac, path, make_address_v4("10.77.0.2"), make_address_v4("10.77.0.1"),
                                     make_address_v4("255.255.255.0"));
    }

    Texts Expired()
    {
        const std::lock_guard lock(mutex_);
        return expired_;
    }

    Texts Logged() const
    {
        Texts messages;
        for (const auto& entry : log_->Entries())
            messages.push_back(entry.EventName + ": " + entry.Message);
        return messages;
    }

    std::atomic<std::int64_t> nowMs_{1'800'000'000'000};
    ManualTimers timers_;
    std::shared_ptr<test::CapturingLogSink> log_ = std::make_shared<test::CapturingLogSink>();
    logging::LoggerFactory loggers_;
    std::mutex mutex_;
    Texts expired_;
};

TEST_F(RecoveryArmingStateTest, ArmingKeepsTheContextAndAnswersTheEndOfAFiveMinuteWindow)
{
    auto state = Make();
    EXPECT_EQ(state->Snapshot(), nullptr);

    EXPECT_EQ(Arm(*state, "00:1a:2b:3c:4d:5e"), nowMs_.load() + 300'000);
    ASSERT_EQ(timers_.Count(), 1u);
    EXPECT_EQ(timers_.At(0).Duration, 300'000ms);
    const auto context = state->Snapshot();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(*context, (RecoveryContext{"00:1a:2b:3c:4d:5e", "/fw/kr.bin", make_address_v4("10.77.0.2"),
                                         make_address_v4("10.77.0.1"), make_address_v4("255.255.255.0")}));
    EXPECT_EQ(context->ToString(), "RecoveryContext { Mac = 00:1a:2b:3c:4d:5e, FirmwarePath = /fw/kr.bin, "
                                   "DeviceIp = 10.77.0.2, LocalIp = 10.77.0.1, SubnetMask = 255.255.255.0 }");
    EXPECT_EQ(Logged(), Texts{"LogArmed: Recovery armed for MAC=00:1a:2b:3c:4d:5e (firmware=/fw/kr.bin). Listening "
                              "for BOOTP for 5 minutes."});
}

TEST_F(RecoveryArmingStateTest, ExpiryDisarmsLogsAndCallsBackOnceWithTheMac)
{
    auto state = Make();
    Arm(*state, "AA");
    log_->Clear();

    timers_.Fire(0);
    timers_.Fire(0);
    EXPECT_EQ(Expired(), Texts{"AA"});
    EXPECT_EQ(state->Snapshot(), nullptr);
    EXPECT_EQ(state->Disarm(), std::nullopt);
    EXPECT_EQ(Logged(),
              Texts{"LogIdleExpired: Recovery idle window expired for MAC=AA \u2014 disarming and shutting down monitor."});
}

TEST_F(RecoveryArmingStateTest, ArmingAnotherDeviceReplacesTheFirstAndRestartsTheWindow)
{
    auto state = Make();
    Arm(*state, "A");
    log_->Clear();
    nowMs_ += 120'000;
    EXPECT_EQ(Arm(*state, "B", "/fw/b.bin"), nowMs_.load() + 300'000);
    EXPECT_TRUE(timers_.At(0).Cancelled->load());
    EXPECT_EQ(state->Snapshot()->Mac, "B");

    // The first timer's callback was already queued when the second arming replaced it.
    timers_.Fire(0);
    EXPECT_TRUE(Expired().empty());
    EXPECT_EQ(state->Snapshot()->Mac, "B");

    timers_.Fire(1);
    EXPECT_EQ(Expired(), Texts{"B"});
    for (const std::string& line : Logged())
        EXPECT_EQ(line.find("MAC=A "), std::string::npos) << "dropping A is never logged: " << line;
}

TEST_F(RecoveryArmingStateTest, DisarmAnswersTheMacOnceAndNoExpiryFollows)
{
    auto state = Make();
    EXPECT_EQ(state->Disarm(), std::nullopt);
    EXPECT_TRUE(Logged().empty()) << "disarming a disarmed state writes nothing";

    Arm(*state, "AA");
    log_->Clear();
    EXPECT_EQ(state->Disarm(), "AA");
    EXPECT_EQ(Logged(), Texts{"LogDisarmed: Recovery disarmed for MAC=AA"});
    EXPECT_EQ(state->Disarm(), std::nullopt);

    timers_.Fire(0);
    EXPECT_TRUE(Expired().empty());
}

TEST_F(RecoveryArmingStateTest, DisposeForgetsSilentlyAndTheStateCanBeArmedAgain)
{
    auto state = Make();
    Arm(*state, "AA");
    log_->Clear();
    state->Dispose();
    timers_.Fire(0);
    EXPECT_EQ(state->Snapshot(), nullptr);
    EXPECT_TRUE(Expired().empty());
    EXPECT_TRUE(Logged().empty());

    Arm(*state, "BB");
    timers_.Fire(1);
    EXPECT_EQ(Expired(), Texts{"BB"}) << "the callback stays set";
}

TEST_F(RecoveryArmingStateTest, WithoutACallbackExpiryOnlyClearsAndLogs)
{
    RecoveryArmingSettings settings;
    auto state = std::make_shared<RecoveryArmingState>(loggers_, timers_.Factory(), settings);
    Arm(*state, "AA");
    timers_.Fire(0);
    EXPECT_EQ(state->Snapshot(), nullptr);
    EXPECT_EQ(log_->Entries().back().EventName, "LogIdleExpired");
}

TEST_F(RecoveryArmingStateTest, TheCallbackMayCallBackIntoTheState)
{
    auto state = Make();
    std::optional<std::string> seen = "not called";
    state->SetOnIdleExpired([&](const std::string&) {
        seen = state->Disarm();
        Arm(*state, "again");
    });
    Arm(*state, "AA");
    timers_.Fire(0);
    EXPECT_EQ(seen, std::nullopt);
    EXPECT_EQ(state->Snapshot()->Mac, "again");
}

TEST_F(RecoveryArmingStateTest, AStateGoneBeforeItsTimerFiresIsNotTouched)
{
    auto state = Make();
    Arm(*state, "AA");
    state.reset();
    timers_.Fire(0);
    EXPECT_TRUE(Expired().empty());
}

// Real Asio timers on a pool, windows of a few milliseconds, and threads that arm and disarm
// meanwhile: each expiry reports a MAC that was armed, and an expiry never follows a disarm that
// found the state armed by the same arming. Meant for the ThreadSanitizer build as much as this one.
class RecoveryArmingRaces : public test::RuntimeTest
{
};

TEST_F(RecoveryArmingRaces, ArmDisarmAndExpiryFromSeveralThreadsKeepOneConsistentState)
{
    RecoveryArmingSettings settings;
    settings.Window = 2ms;
    auto state = std::make_shared<RecoveryArmingState>(logging::LoggerFactory::Null(),
                                                       SteadyRecoveryTimers(runtime_.Executor()), settings);
    // The callback runs on the pool, outside the state's lock, and can still be running when the
    // state is found disarmed below: it holds nothing of this function's frame but copies.
    auto badMacs = std::make_shared<std::atomic<int>>(0);
    state->SetOnIdleExpired([weak = std::weak_ptr<RecoveryArmingState>(state), badMacs](const std::string& mac) {
        if (mac.rfind("T", 0) != 0)
            badMacs->fetch_add(1);
        if (const auto alive = weak.lock())
            (void)alive->Snapshot();
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i)
            {
                state->ArmAfterFailure("T" + std::to_string(t), "/fw", make_address_v4("10.0.0.2"), std::nullopt,
                                       make_address_v4("255.255.255.0"));
                if (i % 3 == 0)
                    (void)state->Disarm();
                if (const auto context = state->Snapshot())
                {
                    EXPECT_EQ(context->Mac.rfind("T", 0), 0u);
                }
                if (i % 50 == 0)
                    std::this_thread::yield();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    // The last window ends by itself within its bound, or was disarmed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (state->Snapshot() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(state->Snapshot(), nullptr) << "the last window never ended";
    state->Dispose();
    EXPECT_EQ(badMacs->load(), 0) << "an expiry reported a MAC that was never armed";
}

} // namespace
} // namespace orvik::upgrade

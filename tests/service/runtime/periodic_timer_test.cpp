// The periodic timer and the slot gate on a running pool, with periods of tens of
// milliseconds: ticks at whole periods from creation, one missed tick kept, dispose and
// cancellation; slots handed out in order, a cancelled waiter holding none.
#include "service/runtime/PeriodicTimer.h"
#include "service/runtime/SlotGate.h"

#include "service/runtime/Awaitables.h"
#include "service/runtime/Errors.h"
#include "support/RuntimeTest.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace orvik::runtime
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PeriodicTimerTest : public test::RuntimeTest
{
};

TEST_F(PeriodicTimerTest, TicksAtWholePeriodsAfterItsCreationNotAfterEachWait)
{
    const auto created = Clock::now();
    PeriodicTimer timer(100ms);
    EXPECT_TRUE(Run(timer.WaitForNextTickAsync({})));
    const auto first = Clock::now() - created;
    EXPECT_GE(first, 100ms);
    // Work between waits does not push the next tick back.
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(Run(timer.WaitForNextTickAsync({})));
    const auto second = Clock::now() - created;
    EXPECT_GE(second, 200ms);
    EXPECT_LT(second, 290ms) << "the second tick is due 200 ms after creation";
}

TEST_F(PeriodicTimerTest, OneTickThatFellUnobservedIsKeptAndTheOnesAfterItAreLost)
{
    const auto created = Clock::now();
    PeriodicTimer timer(50ms);
    // Three ticks fall while nobody waits.
    std::this_thread::sleep_for(170ms);
    const auto before = Clock::now();
    EXPECT_TRUE(Run(timer.WaitForNextTickAsync({})));
    EXPECT_LT(Clock::now() - before, 40ms) << "the kept tick completes the wait at once";
    EXPECT_TRUE(Run(timer.WaitForNextTickAsync({})));
    EXPECT_GE(Clock::now() - created, 200ms) << "the next wait ends at the next whole period, the lost ticks stay lost";
}

TEST_F(PeriodicTimerTest, AWaitEndsWithFalseOnceDisposedAndByCancellationWhenItsTokenFires)
{
    PeriodicTimer timer(10s);
    std::thread disposer([&] {
        std::this_thread::sleep_for(30ms);
        timer.Dispose();
    });
    EXPECT_FALSE(Run(timer.WaitForNextTickAsync({})));
    disposer.join();
    EXPECT_FALSE(Run(timer.WaitForNextTickAsync({}))) << "a disposed timer answers false at once";

    PeriodicTimer other(10s);
    CancellationSource source;
    source.CancelAfter(runtime_.Executor(), 30ms);
    EXPECT_THROW(Run(other.WaitForNextTickAsync(source.Token())), OperationCanceledError);
}

class SlotGateTest : public test::RuntimeTest
{
};

TEST_F(SlotGateTest, HoldersNeverExceedTheSlotsAndWaitersAreServedInArrivalOrder)
{
    auto gate = std::make_shared<SlotGate>(2);
    Run(gate->AcquireAsync({}));
    Run(gate->AcquireAsync({}));
    EXPECT_EQ(gate->FreeSlots(), 0u);

    std::atomic<int> order{0};
    std::atomic<int> firstServed{0};
    std::atomic<int> secondServed{0};
    auto waitFor = [&](std::atomic<int>& served) -> boost::asio::awaitable<void> {
        co_await gate->AcquireAsync({});
        served = ++order;
    };
    auto first = boost::asio::co_spawn(runtime_.Executor(), waitFor(firstServed), boost::asio::use_future);
    // The second waiter arrives after the first is queued.
    while (gate->FreeSlots() != 0 || firstServed != 0)
        std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    auto second = boost::asio::co_spawn(runtime_.Executor(), waitFor(secondServed), boost::asio::use_future);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(order.load(), 0) << "no slot was free";
    gate->Release();
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << "the first waiter got the released slot";
    gate->Release();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready) << "the second waiter got the next one";
    EXPECT_EQ(firstServed.load(), 1);
    EXPECT_EQ(secondServed.load(), 2);
}

TEST_F(SlotGateTest, ACancelledWaiterHoldsNoSlotAndTheNextReleaseFreesOne)
{
    auto gate = std::make_shared<SlotGate>(1);
    Run(gate->AcquireAsync({}));
    CancellationSource source;
    source.CancelAfter(runtime_.Executor(), 30ms);
    EXPECT_THROW(Run(gate->AcquireAsync(source.Token())), OperationCanceledError);
    gate->Release();
    EXPECT_EQ(gate->FreeSlots(), 1u);
    {
        Run(gate->AcquireAsync({}));
        const SlotLease lease(gate);
        EXPECT_EQ(gate->FreeSlots(), 0u);
    }
    EXPECT_EQ(gate->FreeSlots(), 1u) << "a lease gives its slot back when it goes";
}

} // namespace
} // namespace orvik::runtime

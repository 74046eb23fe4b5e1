#include "service/runtime/Event.h"

#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using orvik::runtime::Event;
using orvik::runtime::Subscription;

TEST(Event, RaiseCallsHandlersInSubscriptionOrderWithTheArguments)
{
    Event<int, const std::string&> event;
    std::vector<std::string> calls;
    auto first =
        event.Subscribe([&](int n, const std::string& s) { calls.push_back("a" + std::to_string(n) + s); });
    auto second =
        event.Subscribe([&](int n, const std::string& s) { calls.push_back("b" + std::to_string(n) + s); });

    event.Raise(7, std::string("x"));

    EXPECT_EQ(calls, (std::vector<std::string>{"a7x", "b7x"}));
}

TEST(Event, SubscriptionEndsWithItsHandleUnlessReleased)
{
    Event<> event;
    int scoped = 0;
    int released = 0;
    int forever = 0;
    Subscription moved;
    {
        auto a = event.Subscribe([&] { ++scoped; });
        auto b = event.Subscribe([&] { ++released; });
        b.Release();
        moved = std::move(a);
    }
    event.SubscribeForever([&] { ++forever; });
    event.Raise();
    moved.Unsubscribe();
    moved.Unsubscribe();
    event.Raise();

    EXPECT_EQ(scoped, 1);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(forever, 2);
    EXPECT_EQ(event.HandlerCount(), 2u);
}

TEST(Event, HandlerMayUnsubscribeItselfAndALaterHandlerDuringRaise)
{
    Event<> event;
    std::vector<std::string> calls;
    std::optional<Subscription> self;
    std::optional<Subscription> later;
    self = event.Subscribe(
        [&]
        {
            calls.push_back("self");
            self.reset();
            later.reset();
        });
    later = event.Subscribe([&] { calls.push_back("later"); });

    event.Raise();
    event.Raise();

    EXPECT_EQ(calls, (std::vector<std::string>{"self"}));
    EXPECT_EQ(event.HandlerCount(), 0u);
}

TEST(Event, HandlerSubscribedDuringRaiseIsFirstCalledByTheNextRaise)
{
    Event<> event;
    int added = 0;
    std::vector<Subscription> subscriptions;
    subscriptions.push_back(event.Subscribe(
        [&]
        {
            if (subscriptions.size() == 1)
            {
                subscriptions.push_back(event.Subscribe([&] { ++added; }));
            }
        }));

    event.Raise();
    EXPECT_EQ(added, 0);
    event.Raise();
    EXPECT_EQ(added, 1);
}

TEST(Event, HandlerExceptionReachesTheRaiserAndLeavesTheEventIntact)
{
    Event<int> event;
    std::vector<int> seen;
    auto thrower = event.Subscribe(
        [](int n)
        {
            if (n == 1)
            {
                throw std::runtime_error("handler failed");
            }
        });
    auto recorder = event.Subscribe([&](int n) { seen.push_back(n); });

    EXPECT_THROW(event.Raise(1), std::runtime_error);
    event.Raise(2);

    EXPECT_EQ(seen, (std::vector<int>{2}));
}

TEST(Event, SubscriptionOutlivingItsEventIsHarmless)
{
    Subscription subscription;
    {
        Event<> event;
        subscription = event.Subscribe([] {});
        EXPECT_TRUE(subscription.IsActive());
    }
    EXPECT_FALSE(subscription.IsActive());
    subscription.Unsubscribe();
}

TEST(Event, ConcurrentSubscribeUnsubscribeAndRaise)
{
    constexpr int threads = 4;
    constexpr int rounds = 200;
    Event<int> event;
    std::atomic<long> total{0};
    auto steady = event.Subscribe([&](int n) { total += n; });
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back(
            [&]
            {
                start.arrive_and_wait();
                for (int i = 0; i < rounds; ++i)
                {
                    auto transient = event.Subscribe([&](int) {});
                    event.Raise(1);
                }
            });
    }
    for (auto& worker : workers)
    {
        worker.join();
    }

    EXPECT_EQ(total.load(), threads * rounds);
    EXPECT_EQ(event.HandlerCount(), 1u);
}

} // namespace

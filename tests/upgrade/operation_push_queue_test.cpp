// One operation's pushes on a pool of several threads: in the order posted, never two at once,
// without the poster waiting, independent of other operations, and surviving a push that fails
// or a queue dropped right after its last post.
#include "upgrade/rpc/OperationPushQueue.h"

#include "service/runtime/IoRuntime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace orvik::upgrade {
namespace {

using namespace std::chrono_literals;

constexpr auto Deadline = 30s;

// What the pushes did, in the order they ran.
class PushLog
{
public:
    void Add(int value)
    {
        const std::lock_guard lock(mutex_);
        values_.push_back(value);
        changed_.notify_all();
    }

    bool WaitForCount(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, Deadline, [&] { return values_.size() >= count; });
    }

    std::vector<int> Values()
    {
        const std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> values_;
};

class OperationPushQueueTest : public testing::Test
{
protected:
    OperationPushQueueTest() { runtime_.Start(); }
    ~OperationPushQueueTest() override
    {
        runtime_.Stop();
        runtime_.Join();
    }

    runtime::IoRuntime runtime_{4};
    PushLog log_;
};

TEST_F(OperationPushQueueTest, PushesRunInTheOrderPostedAndNeverTwoAtOnce)
{
    constexpr int Count = 2000;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    {
        OperationPushQueue queue(runtime_.Executor());
        for (int i = 0; i < Count; ++i)
        {
            queue.Post([&, i] {
                if (running.fetch_add(1) != 0)
                    overlapped = true;
                running.fetch_sub(1);
                // Last: once the final value is in, the test may end, and this frame's counters
                // with it.
                log_.Add(i);
            });
        }
        // Dropped at once: what is queued still runs.
    }
    ASSERT_TRUE(log_.WaitForCount(Count)) << "the pushes did not all run within the deadline";
    const std::vector<int> values = log_.Values();
    for (int i = 0; i < Count; ++i)
        ASSERT_EQ(values[static_cast<std::size_t>(i)], i) << "out of order at " << i;
    EXPECT_FALSE(overlapped.load());
}

TEST_F(OperationPushQueueTest, PostingNeverWaitsForAPushAndOneSlowOperationHoldsUpNoOther)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    OperationPushQueue slow(runtime_.Executor());
    OperationPushQueue other(runtime_.Executor());

    slow.Post([&] {
        log_.Add(1);
        released.wait();
    });
    slow.Post([&] { log_.Add(3); });
    ASSERT_TRUE(log_.WaitForCount(1));
    // The first push is still blocked, yet this returned, and the other operation's push runs.
    other.Post([&] { log_.Add(2); });
    ASSERT_TRUE(log_.WaitForCount(2)) << "another operation's push waited for a slow one";
    release.set_value();
    ASSERT_TRUE(log_.WaitForCount(3));
    EXPECT_EQ(log_.Values(), (std::vector<int>{1, 2, 3}));
}

TEST_F(OperationPushQueueTest, APushThatFailsIsDroppedAndTheNextStillRuns)
{
    OperationPushQueue queue(runtime_.Executor());
    queue.Post([&] { log_.Add(1); });
    queue.Post([] { throw std::runtime_error("no client"); });
    queue.Post([&] { log_.Add(2); });
    ASSERT_TRUE(log_.WaitForCount(2));
    EXPECT_EQ(log_.Values(), (std::vector<int>{1, 2}));
}

} // namespace
} // namespace orvik::upgrade

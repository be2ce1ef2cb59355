/*
 * Exercises RtMsgQueue on its own and under threads: single-threaded checks of order, capacity and
 * the empty and full flags, then std::async, std::thread and boost::thread workers that block in
 * Pop or PushWait until a Push, TryPop, Clear, Kill or thread interrupt releases them. Blocking
 * calls use 600 s timeouts, so only the event under test can wake them. finishes() bounds each
 * wake-up at kWakeBound, so a stuck worker fails an assertion. The last test checks that values
 * from four pushers through a 16-slot queue each arrive once and in per-pusher order.
 */
#include "cpplib/rt_msg_queue.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using tlwcpplib::RtMsgQueue;
using PushResult = RtMsgQueue<int>::PushResult;
using PopResult = RtMsgQueue<int>::PopResult;
using namespace std::chrono_literals;

namespace {

// Generous bound for "returns soon" after a wake-up; only a hang fails it.
constexpr auto kWakeBound = 20s;

template <typename F>
bool finishes(std::future<F>& f) {
    // A future that is not ready after kWakeBound counts as a worker that never woke.
    return f.wait_for(kWakeBound) == std::future_status::ready;
}

// Returns the what() text of the std::runtime_error thrown by TryPush (try_push true) or Push, or
// "no exception" when the call returns; other exception types propagate.
std::string push_error(RtMsgQueue<int>& q, bool try_push) {
    try {
        if (try_push) {
            (void)q.TryPush(1);
        } else {
            q.Push(1);
        }
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace

TEST(RtMsgQueue, KeepsOrderAndMarksEmptyAndFull) {
    RtMsgQueue<int> q(3);
    EXPECT_EQ(q.Capacity(), 3u);
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_FALSE(q.IsFull());

    q.Push(1);
    EXPECT_FALSE(q.IsEmpty());
    EXPECT_TRUE(q.TryPush(2));
    EXPECT_EQ(q.PushWait(3), PushResult::kPushed);
    EXPECT_TRUE(q.IsFull());
    EXPECT_EQ(q.Count(), 3u);

    // Full: TryPush and a no-wait PushWait refuse, Push appends anyway.
    EXPECT_FALSE(q.TryPush(99));
    // The second argument asks for no waiting, so a full queue yields kFull at once instead of
    // blocking.
    EXPECT_EQ(q.PushWait(99, true), PushResult::kFull);
    // Push ignores the capacity, so the count can exceed it: 4 items in a queue of capacity 3.
    q.Push(4);
    EXPECT_EQ(q.Count(), 4u);

    int v = 0;
    ASSERT_TRUE(q.TryPop(v));
    EXPECT_EQ(v, 1);
    // After the pop, 3 items remain against capacity 3, so full means count at least capacity, not
    // only above it.
    EXPECT_TRUE(q.IsFull()) << "3 of capacity 3 left";
    // A 0 ms timeout still returns an item when one is already queued.
    ASSERT_EQ(q.Pop(v, 0ms), PopResult::kItem);
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(q.IsFull());

    // An item put back comes out first.
    q.PushFront(7);
    // Expected order: the item put back at the front, then the two left from the original FIFO.
    for (int want : {7, 3, 4}) {
        ASSERT_EQ(q.Pop(v, 1000ms), PopResult::kItem);
        EXPECT_EQ(v, want);
    }
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_FALSE(q.TryPop(v));
}

TEST(RtMsgQueue, UnboundedQueueIsNeverFull) {
    // A queue built without a capacity takes any number of items.
    RtMsgQueue<int> q;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.TryPush(i));
    EXPECT_FALSE(q.IsFull());
    EXPECT_EQ(q.Count(), 1000u);
}

TEST(RtMsgQueue, PopTimesOutAtTheDeadlineNotBefore) {
    RtMsgQueue<int> q;
    int v = -1;
    // Zero, negative and positive timeouts: a negative one behaves like zero, hence the max()
    // below.
    for (auto timeout : {0ms, -5ms, 60ms}) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(q.Pop(v, timeout), PopResult::kTimeout) << timeout.count();
        const auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(waited, std::max(timeout, 0ms)) << timeout.count();
        EXPECT_LT(waited, kWakeBound) << timeout.count();
    }
    // A timed-out Pop leaves the output variable untouched.
    EXPECT_EQ(v, -1);
}

TEST(RtMsgQueue, PopWakesWhenAnItemArrives) {
    RtMsgQueue<int> q;
    // The worker may enter Pop before or after the Push below; either order must end with 42.
    auto popped = std::async(std::launch::async, [&q] {
        int v = 0;
        return q.Pop(v, 600s) == PopResult::kItem ? v : -1;
    });
    q.Push(42);
    ASSERT_TRUE(finishes(popped));
    EXPECT_EQ(popped.get(), 42);
}

TEST(RtMsgQueue, KillWakesEveryWaiterAndRefusesPushes) {
    RtMsgQueue<int> q(1);
    q.Push(1);  // full
    RtMsgQueue<int> empty_q;

    // The queue already holds 1 of 1 items, so this PushWait blocks until Kill.
    auto pusher = std::async(std::launch::async, [&q] { return q.PushWait(2); });
    auto popper = std::async(std::launch::async, [&empty_q] {
        int v = 0;
        return empty_q.Pop(v, 600s);
    });
    q.Kill();
    empty_q.Kill();
    ASSERT_TRUE(finishes(pusher));
    ASSERT_TRUE(finishes(popper));
    EXPECT_EQ(pusher.get(), PushResult::kKilled);
    EXPECT_EQ(popper.get(), PopResult::kKilled);
    EXPECT_TRUE(q.IsKilled());

    EXPECT_EQ(push_error(q, false), "RtMsgQueue::Push() queue killed");
    EXPECT_EQ(push_error(q, true), "RtMsgQueue::Push() queue killed");
    EXPECT_EQ(q.PushWait(3, true), PushResult::kFull) << "a no-wait push on a full queue returns before the kill test";

    // What is queued can still be taken; then the killed queue answers at once.
    int v = 0;
    // Items queued before the kill can still be taken; only an empty killed queue answers kKilled.
    ASSERT_EQ(q.Pop(v, 600s), PopResult::kItem);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(q.PushWait(3), PushResult::kKilled);
    EXPECT_EQ(q.Pop(v, 600s), PopResult::kKilled);
    EXPECT_FALSE(q.TryPop(v));
}

TEST(RtMsgQueue, WaitingPusherResumesAfterAPop) {
    RtMsgQueue<int> q(1);
    q.Push(1);
    auto pusher = std::async(std::launch::async, [&q] { return q.PushWait(2); });
    // The 50 ms wait shows the pusher is still blocked on the full queue before anything is
    // popped.
    EXPECT_EQ(pusher.wait_for(50ms), std::future_status::timeout) << "pushed into a full queue";
    int v = 0;
    ASSERT_TRUE(q.TryPop(v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(finishes(pusher));
    EXPECT_EQ(pusher.get(), PushResult::kPushed);
    ASSERT_EQ(q.Pop(v, 0ms), PopResult::kItem);
    EXPECT_EQ(v, 2);
}

TEST(RtMsgQueue, ClearDropsItemsAndWakesAWaitingPusher) {
    RtMsgQueue<std::shared_ptr<int>> q(2);
    auto a = std::make_shared<int>(1);
    q.Push(a);
    q.Push(std::make_shared<int>(2));
    auto pusher = std::async(std::launch::async, [&q] { return q.PushWait(std::make_shared<int>(3)); });
    // Two owners: a and the copy held by the queue.
    EXPECT_EQ(a.use_count(), 2);
    // Clear drops both queued items and frees room, so the waiting pusher's item becomes the only
    // one left.
    q.Clear();
    ASSERT_TRUE(finishes(pusher));
    EXPECT_EQ(pusher.get(), RtMsgQueue<std::shared_ptr<int>>::PushResult::kPushed);
    EXPECT_EQ(a.use_count(), 1) << "cleared items are released";
    EXPECT_EQ(q.Count(), 1u);
    EXPECT_FALSE(q.IsFull());
}

TEST(RtMsgQueue, DestructionReleasesQueuedItems) {
    auto a = std::make_shared<int>(1);
    // The weak_ptr expires only when the last owner, the copy moved into the queue, is released.
    std::weak_ptr<int> w = a;
    {
        RtMsgQueue<std::shared_ptr<int>> q(4);
        q.Push(std::move(a));
        q.Kill();
    }
    EXPECT_TRUE(w.expired());
}

TEST(RtMsgQueue, PopIsAnInterruptionPoint) {
    RtMsgQueue<int> q;
    std::promise<bool> interrupted;
    auto result = interrupted.get_future();
    // If interrupt() runs before Pop starts, boost keeps the request pending until the next
    // interruption point, so the outcome does not depend on timing.
    boost::thread t([&q, &interrupted] {
        int v = 0;
        try {
            (void)q.Pop(v, 600s);
            interrupted.set_value(false);
        } catch (const boost::thread_interrupted&) {
            interrupted.set_value(true);
        }
    });
    // Pop returning normally would set false; only a thread_interrupted exception from Pop sets
    // true.
    t.interrupt();
    ASSERT_TRUE(finishes(result));
    EXPECT_TRUE(result.get());
    t.join();
}

TEST(RtMsgQueue, ConcurrentPushersAndPoppersLoseNothing) {
    constexpr int kPushers = 4;
    constexpr int kPoppers = 3;
    constexpr int kPerPusher = 5000;
    RtMsgQueue<int> q(16);

    // Each popper keeps what it took in order; values encode pusher and sequence.
    std::vector<std::vector<int>> taken(kPoppers);
    std::vector<std::thread> poppers;
    for (int p = 0; p < kPoppers; ++p) {
        poppers.emplace_back([&q, &taken, p] {
            int v = 0;
            while (q.Pop(v, 600s) == PopResult::kItem) taken[p].push_back(v);
        });
    }
    std::vector<std::thread> pushers;
    std::atomic<int> refused{0};
    for (int s = 0; s < kPushers; ++s) {
        pushers.emplace_back([&q, &refused, s] {
            for (int i = 0; i < kPerPusher; ++i) {
                // Values encode the source: pusher s, item i gives s * 5000 + i, e.g. pusher 2,
                // item 7 gives 10007, and 10007 / 5000 = 2.
                if (q.PushWait(s * kPerPusher + i) != PushResult::kPushed) ++refused;
            }
        });
    }
    for (auto& t : pushers) t.join();
    q.Kill();  // poppers drain what is left, then see the kill
    for (auto& t : poppers) t.join();

    EXPECT_EQ(refused.load(), 0);
    std::vector<int> seen(kPushers * kPerPusher, 0);
    for (const auto& list : taken) {
        std::vector<int> last(kPushers, -1);
        for (int v : list) {
            ASSERT_GE(v, 0);
            ASSERT_LT(v, kPushers * kPerPusher);
            ++seen[v];
            const int src = v / kPerPusher;
            // Checked only within one popper's list; interleaving across poppers is not ordered.
            EXPECT_GT(v, last[src]) << "one pusher's items out of order";
            last[src] = v;
        }
    }
    // Every value seen exactly once: nothing lost and nothing duplicated.
    for (int i = 0; i < kPushers * kPerPusher; ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
    EXPECT_TRUE(q.IsEmpty());
}

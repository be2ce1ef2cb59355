// Real-time message queue between threads: a FIFO with an optional capacity,
// waits with a time-out to a monotonic deadline, and a killed state that wakes
// every waiter so a thread blocked in a push or pop can end.
//
// The capacity only marks the queue full; what a full queue means is the
// pusher's choice: Push appends anyway, TryPush refuses, PushWait waits for
// room. All operations take the one queue mutex; the not-empty and not-full
// signals are condition variables on it, so no wake-up is lost between a test
// and a wait. Waits are interruption points of boost::thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

namespace tlwcpplib {

template <typename T>
class RtMsgQueue {
public:
    enum class PushResult { kPushed, kFull, kKilled };
    enum class PopResult { kItem, kTimeout, kKilled };

    // capacity 0: unbounded (never full).
    explicit RtMsgQueue(uint32_t capacity = 0) : capacity_(capacity) {}
    virtual ~RtMsgQueue() = default;

    RtMsgQueue(const RtMsgQueue&) = delete;
    RtMsgQueue& operator=(const RtMsgQueue&) = delete;

    // Appends whether full or not; a killed queue throws.
    void Push(T item) {
        boost::unique_lock<boost::mutex> lock(mutex_);
        throw_if_killed();
        append(std::move(item));
    }

    // Appends unless full (false, item not taken); a killed queue throws.
    bool TryPush(T item) {
        boost::unique_lock<boost::mutex> lock(mutex_);
        throw_if_killed();
        if (full_) return false;
        append(std::move(item));
        return true;
    }

    // Full: with no_wait returns kFull at once, else waits without time limit
    // for room. A queue killed before or during the wait gives kKilled.
    PushResult PushWait(T item, bool no_wait = false) {
        boost::unique_lock<boost::mutex> lock(mutex_);
        if (full_ && no_wait) return PushResult::kFull;
        while (full_ && !killed_) not_full_.wait(lock);
        if (killed_) return PushResult::kKilled;
        append(std::move(item));
        return PushResult::kPushed;
    }

    // Puts an item back at the front (one just popped that the caller could not
    // take); allowed on a killed queue, so nothing is lost before destruction.
    void PushFront(T item) {
        boost::unique_lock<boost::mutex> lock(mutex_);
        items_.push_front(std::move(item));
        after_add();
    }

    // Waits until an item is there, the queue is killed or the time-out (to a
    // deadline on the steady clock; negative counts as 0) has passed. An item
    // present is taken even from a killed queue.
    PopResult Pop(T& out, std::chrono::milliseconds timeout) {
        if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        boost::unique_lock<boost::mutex> lock(mutex_);
        while (items_.empty() && !killed_) {
            // boost's relative wait runs on the monotonic clock; waking early
            // (signal, spurious) recomputes what is left to the deadline.
            const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            not_empty_.timed_wait(lock, boost::posix_time::microseconds(left.count()));
        }
        if (items_.empty()) return killed_ ? PopResult::kKilled : PopResult::kTimeout;
        take(out);
        return PopResult::kItem;
    }

    // Takes the oldest item without waiting; false when empty.
    bool TryPop(T& out) {
        boost::unique_lock<boost::mutex> lock(mutex_);
        if (items_.empty()) return false;
        take(out);
        return true;
    }

    // Drops every item (their destructors run after the lock is released).
    void Clear() {
        std::deque<T> dropped;
        {
            boost::unique_lock<boost::mutex> lock(mutex_);
            dropped.swap(items_);
            empty_ = true;
            full_ = false;
            not_full_.notify_all();
        }
    }

    // Marks the queue killed and wakes every waiting pusher and popper.
    void Kill() {
        boost::unique_lock<boost::mutex> lock(mutex_);
        killed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    size_t Count() const {
        boost::unique_lock<boost::mutex> lock(mutex_);
        return items_.size();
    }
    bool IsEmpty() const {
        boost::unique_lock<boost::mutex> lock(mutex_);
        return empty_;
    }
    bool IsFull() const {
        boost::unique_lock<boost::mutex> lock(mutex_);
        return full_;
    }
    bool IsKilled() const {
        boost::unique_lock<boost::mutex> lock(mutex_);
        return killed_;
    }
    uint32_t Capacity() const { return capacity_; }

private:
    void throw_if_killed() const {
        if (killed_) throw std::runtime_error("RtMsgQueue::Push() queue killed");
    }
    void append(T&& item) {
        items_.push_back(std::move(item));
        after_add();
    }
    void after_add() {
        if (capacity_ > 0 && items_.size() >= capacity_) full_ = true;
        if (empty_) {
            empty_ = false;
            not_empty_.notify_all();
        }
    }
    void take(T& out) {
        out = std::move(items_.front());
        items_.pop_front();
        if (items_.empty()) empty_ = true;
        if (full_ && items_.size() < capacity_) {
            full_ = false;
            not_full_.notify_all();
        }
    }

    const uint32_t capacity_;
    mutable boost::mutex mutex_;
    boost::condition_variable not_empty_;
    boost::condition_variable not_full_;
    std::deque<T> items_;
    bool empty_ = true;
    bool full_ = false;
    bool killed_ = false;
};

}  // namespace tlwcpplib

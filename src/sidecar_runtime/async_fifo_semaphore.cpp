/*
 * A counting semaphore that serves waiters strictly in arrival order and hands out permits as
 * SemaphorePermit objects, which give their count back when released. try_acquire succeeds only
 * while nobody is queued. enqueue queues a waiter, and serve_locked fills the front waiter bit by
 * bit as permits free up, granting it only once it is whole. Grants are collected under the mutex
 * and completed after it is dropped. close refuses every queued waiter with an empty permit.
 */
#include "sidecar_runtime/async_fifo_semaphore.h"

namespace velmo::codex {

void SemaphorePermit::release() noexcept {
    // Release runs once: clearing owner and count makes a second call do nothing.
    if (owner_ != nullptr && count_ != 0) owner_->release(count_);
    owner_ = nullptr;
    count_ = 0;
}

SemaphorePermit AsyncFifoSemaphore::try_acquire(std::size_t count) {
    std::lock_guard lock(mutex_);
    // A queued waiter has first claim on every permit, so nothing is free
    // while one waits; checking the queue keeps that true for partial claims.
    if (closed_ || count == 0 || !queue_.empty() || free_ < count) return {};
    free_ -= count;
    return SemaphorePermit(this, count);
}

void AsyncFifoSemaphore::enqueue(std::unique_ptr<Waiter> waiter) {
    std::vector<Grant> granted;
    std::unique_ptr<Waiter> refused;
    {
        std::lock_guard lock(mutex_);
        // A closed semaphore or a claim of zero is refused at once with an empty permit.
        if (closed_ || waiter->needed == 0) {
            refused = std::move(waiter);
        } else {
            queue_.push_back(std::move(waiter));
            serve_locked(granted);
        }
    }
    if (refused) refused->complete(SemaphorePermit());
    for (auto& grant : granted) grant.waiter->complete(std::move(grant.permit));
}

void AsyncFifoSemaphore::release(std::size_t count) noexcept {
    std::vector<Grant> granted;
    {
        std::lock_guard lock(mutex_);
        free_ += count;
        // After close, returned permits are counted but nobody is served.
        if (!closed_) serve_locked(granted);
    }
    for (auto& grant : granted) grant.waiter->complete(std::move(grant.permit));
}

void AsyncFifoSemaphore::serve_locked(std::vector<Grant>& granted) {
    while (!queue_.empty() && free_ > 0) {
        Waiter& front = *queue_.front();
        // For example, with free 3 and a front waiter needing 5 and holding 0, it takes 3 and
        // stops. A later release of 2 completes it with a permit of 5.
        const std::size_t take = std::min(free_, front.needed - front.held);
        front.held += take;
        free_ -= take;
        if (front.held < front.needed) break;
        Grant grant{std::move(queue_.front()), SemaphorePermit(this, front.needed)};
        queue_.pop_front();
        granted.push_back(std::move(grant));
    }
}

void AsyncFifoSemaphore::close() {
    std::deque<std::unique_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        for (auto& waiter : queue_) free_ += waiter->held;
        woken.swap(queue_);
    }
    for (auto& waiter : woken) waiter->complete(SemaphorePermit());
}

std::size_t AsyncFifoSemaphore::free_permits() const {
    std::lock_guard lock(mutex_);
    return free_;
}

std::size_t AsyncFifoSemaphore::waiters() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool AsyncFifoSemaphore::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace velmo::codex

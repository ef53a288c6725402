#pragma once
// A counting semaphore for asynchronous tasks that serves waiters strictly in
// arrival order. A waiter asking for several permits claims each one as it
// comes free and keeps it until it has them all, so a later single-permit
// request can never slip in ahead of it. Completions are posted to the
// executor associated with the waiter's handler, so it works with any Asio
// executor (an io_context, a thread pool, a coroutine's executor).

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velmo::codex {

class AsyncFifoSemaphore;

// Holds permits of one semaphore and gives them back when dropped. An empty
// permit (count 0) is what a waiter receives when the semaphore was closed.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(AsyncFifoSemaphore* owner, std::size_t count) noexcept : owner_(owner), count_(count) {}
    SemaphorePermit(SemaphorePermit&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), count_(std::exchange(other.count_, 0)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
        if (this != &other) {
            release();
            owner_ = std::exchange(other.owner_, nullptr);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit() { release(); }

    std::size_t count() const noexcept { return count_; }
    explicit operator bool() const noexcept { return count_ != 0; }
    // Gives the permits back now (idempotent).
    void release() noexcept;

private:
    AsyncFifoSemaphore* owner_ = nullptr;
    std::size_t count_ = 0;
};

class AsyncFifoSemaphore {
public:
    explicit AsyncFifoSemaphore(std::size_t permits) noexcept : free_(permits) {}
    AsyncFifoSemaphore(const AsyncFifoSemaphore&) = delete;
    AsyncFifoSemaphore& operator=(const AsyncFifoSemaphore&) = delete;

    // One attempt, never waits: the permits when `count` of them are free
    // and nobody waits ahead, otherwise an empty permit (also when closed).
    SemaphorePermit try_acquire(std::size_t count);

    // Waits without a time limit for `count` permits. Completion signature
    // void(SemaphorePermit); the permit is empty when the semaphore is or
    // becomes closed (any permits claimed while waiting are given back).
    template <typename CompletionToken>
    auto async_acquire(std::size_t count, CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(SemaphorePermit)>(
            [this, count](auto handler) {
                using Handler = decltype(handler);
                enqueue(std::make_unique<WaiterFor<Handler>>(std::move(handler), count));
            },
            token);
    }

    // Refuses every later acquisition and wakes every waiter with an empty
    // permit. Permits still held are given back as usual.
    void close();

    std::size_t free_permits() const;
    std::size_t waiters() const;
    bool closed() const;

private:
    friend class SemaphorePermit;

    struct Waiter {
        explicit Waiter(std::size_t needed) : needed(needed) {}
        virtual ~Waiter() = default;
        // Hands the result to the waiter's executor; never runs it inline.
        virtual void complete(SemaphorePermit permit) = 0;
        std::size_t needed;
        std::size_t held = 0;
    };

    template <typename Handler>
    struct WaiterFor final : Waiter {
        WaiterFor(Handler h, std::size_t needed)
            : Waiter(needed),
              work(asio::prefer(asio::get_associated_executor(h, asio::system_executor()),
                                asio::execution::outstanding_work.tracked)),
              handler(std::move(h)) {}
        void complete(SemaphorePermit permit) override {
            auto executor = work;
            asio::post(executor, [h = std::move(handler), p = std::move(permit)]() mutable {
                std::move(h)(std::move(p));
            });
        }
        // Keeps the handler's executor busy while the waiter is queued, so a
        // run loop does not end under a suspended task.
        typename asio::prefer_result<asio::associated_executor_t<Handler, asio::system_executor>,
                                     asio::execution::outstanding_work_t::tracked_t>::type work;
        Handler handler;
    };

    struct Grant {
        std::unique_ptr<Waiter> waiter;
        SemaphorePermit permit;
    };

    void enqueue(std::unique_ptr<Waiter> waiter);
    void release(std::size_t count) noexcept;
    // Under the lock: hands free permits to the queue in order and collects
    // the waiters that now have all they asked for.
    void serve_locked(std::vector<Grant>& granted);

    mutable std::mutex mutex_;
    std::size_t free_;
    bool closed_ = false;
    std::deque<std::unique_ptr<Waiter>> queue_;
};

}  // namespace velmo::codex

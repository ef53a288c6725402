#pragma once
// The cancel signal of a pending sign-in. The sign-in holds the receiving end
// of a one-value change channel; CodexLoginCancel holds the sending end while
// the sign-in's sidecar runs, so the cancel command can raise it from the main
// thread. The mutex is a leaf: nothing else is locked or awaited under it.

#include "common/error_code.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmo::codex {

namespace detail {
struct CancelWatchState {
    std::mutex mutex;
    bool value = false;
    unsigned long version = 0;
    unsigned long seen_version = 0;  // the receiver's: kept here so a wait never refers to the receiver object
    bool sender_alive = true;
    bool receiver_alive = true;
    // The one pending wait of the receiver, already bound to its executor.
    std::function<void()> wake;
};
}  // namespace detail

// Sending end: send() stores the value and wakes the receiver; false when the
// receiver is gone (nobody listens any more).
class CancelSignalSender {
public:
    explicit CancelSignalSender(std::shared_ptr<detail::CancelWatchState> state) : state_(std::move(state)) {}
    CancelSignalSender(CancelSignalSender&&) noexcept = default;
    CancelSignalSender& operator=(CancelSignalSender&&) noexcept = default;
    ~CancelSignalSender();
    bool send(bool value);

private:
    std::shared_ptr<detail::CancelWatchState> state_;
};

// Receiving end: the latest value, and a wait for the next change.
class CancelSignalReceiver {
public:
    explicit CancelSignalReceiver(std::shared_ptr<detail::CancelWatchState> state) : state_(std::move(state)) {}
    CancelSignalReceiver(CancelSignalReceiver&&) noexcept = default;
    CancelSignalReceiver& operator=(CancelSignalReceiver&&) noexcept = default;
    ~CancelSignalReceiver();

    bool value() const;

    // Drops an armed wait without completing it (a change that already woke
    // it still completes it). Its handler and the work it kept are released.
    void disarm();

    // Completes with the value once it has changed since the last completed
    // wait (at once when it already has), or with false when the sender is
    // gone without a change. Completion signature void(bool). One wait at a
    // time; the receiver may be moved or destroyed while a wait is armed.
    // The handler runs on its associated executor, which the armed wait keeps
    // busy (tracked work) until the handler has run or the wait is dropped:
    // bind it to the executor of whatever it touches, so the handler can
    // never run after that executor is gone.
    template <typename CompletionToken>
    auto async_wait_changed(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(bool)>(
            [this](auto handler) {
                auto work = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                         asio::execution::outstanding_work.tracked);
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                arm([work, shared](bool value) mutable {
                    asio::post(work, [shared, value]() mutable { std::move(*shared)(value); });
                });
            },
            token);
    }

private:
    void arm(std::function<void(bool)> deliver);
    std::shared_ptr<detail::CancelWatchState> state_;
};

struct CancelSignal {
    CancelSignalSender sender;
    CancelSignalReceiver receiver;
};
CancelSignal make_cancel_signal();

// The blocking mutex around the pending sign-in's sender (empty when no
// sign-in runs). A holder that failed while holding the lock leaves it
// poisoned: every later use fails "connector_auth_failed", since what the
// holder holds can no longer be trusted.
class CodexLoginCancel {
public:
    // Replaces whatever sender is held.
    Status fill(CancelSignalSender sender);
    Status empty();
    bool pending() const;
    // Raises the pending sign-in's signal. Nothing pending: success, nothing
    // done. The sign-in no longer listening: "connector_auth_failed".
    Status cancel();

    // Test seam: runs action while holding the lock, poisoning it when the
    // action throws (the exception is passed on).
    void hold_for_tests(const std::function<void()>& action);

private:
    template <typename Action>
    Status locked(Action&& action);

    mutable std::mutex mutex_;
    bool poisoned_ = false;
    std::optional<CancelSignalSender> sender_;
};

CodexLoginCancel& codex_login_cancel();

}  // namespace velmo::codex

/*
 * Implements a one-value change channel between a cancel command and a running sign-in, plus the
 * process-wide holder of its sending end. Both ends share one CancelWatchState: a change bumps
 * version, and a wait completes when version differs from seen_version or when the sender goes
 * away. Wake closures are invoked and freed outside the state mutex, because a wake relocks that
 * same mutex. CodexLoginCancel serialises fill, empty and cancel behind its own mutex, and drops
 * replaced senders only after that mutex is released.
 */
#include "codex_operations/codex_login_cancel.h"

namespace velmo::codex {

CancelSignal make_cancel_signal() {
    auto state = std::make_shared<detail::CancelWatchState>();
    return CancelSignal{CancelSignalSender(state), CancelSignalReceiver(state)};
}

// A pending wait is woken with no new version, so it completes with false. A moved-from sender has
// no state and does nothing.
CancelSignalSender::~CancelSignalSender() {
    if (!state_) return;
    std::function<void()> wake;
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        wake = std::move(state_->wake);
        state_->wake = nullptr;
    }
    if (wake) wake();
}

// Example: with version 3 and seen_version 3, send(true) makes version 4, and the woken wait
// reports true and records 4 as seen. When the receiver is gone, nothing is stored and the result
// is false.
bool CancelSignalSender::send(bool value) {
    std::function<void()> wake;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->value = value;
        ++state_->version;
        wake = std::move(state_->wake);
        state_->wake = nullptr;
    }
    if (wake) wake();
    return true;
}

CancelSignalReceiver::~CancelSignalReceiver() {
    if (!state_) return;
    std::function<void()> abandoned;  // freed after the lock is released
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    abandoned.swap(state_->wake);
}

bool CancelSignalReceiver::value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

void CancelSignalReceiver::arm(std::function<void(bool)> deliver) {
    // Built before the lock is taken: the wake closure allocates, and the
    // sender's side must never wait on an allocation.
    auto state = state_;
    auto delivery = std::make_shared<std::function<void(bool)>>(std::move(deliver));
    std::function<void()> wake = [state, delivery]() {
        bool value = false;
        {
            std::lock_guard relock(state->mutex);
            // Woken by a change: its value. Woken by the sender going away
            // without one: false, never a value an earlier wait consumed.
            if (state->version != state->seen_version) {
                value = state->value;
                state->seen_version = state->version;
            }
        }
        (*delivery)(value);
    };
    std::unique_lock lock(state_->mutex);
    // A change not yet consumed completes at once, without arming. Delivery runs after unlocking
    // because it posts the handler.
    if (state_->version != state_->seen_version) {
        state_->seen_version = state_->version;
        const bool value = state_->value;
        lock.unlock();
        (*delivery)(value);
        return;
    }
    // With the sender already gone and nothing unseen, the wait completes with false rather than
    // waiting forever.
    if (!state_->sender_alive) {
        lock.unlock();
        (*delivery)(false);
        return;
    }
    // Any wake stored earlier lands in the local and is freed when the function returns, after the
    // unlock.
    state_->wake.swap(wake);
    lock.unlock();
}

void CancelSignalReceiver::disarm() {
    if (!state_) return;
    std::function<void()> abandoned;  // freed after the lock is released
    std::lock_guard lock(state_->mutex);
    abandoned.swap(state_->wake);
}

template <typename Action>
Status CodexLoginCancel::locked(Action&& action) {
    std::lock_guard lock(mutex_);
    // Once poisoned, the action is never run and every call fails.
    if (poisoned_) return fail(error_connector_auth_failed());
    try {
        return action();
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

Status CodexLoginCancel::fill(CancelSignalSender sender) {
    std::optional<CancelSignalSender> dropped;
    Status filled = locked([&]() -> Status {
        dropped.swap(sender_);
        sender_.emplace(std::move(sender));
        return {};
    });
    return filled;  // a replaced sender is dropped here, outside the lock
}

Status CodexLoginCancel::empty() {
    std::optional<CancelSignalSender> dropped;
    Status emptied = locked([&]() -> Status {
        dropped.swap(sender_);
        return {};
    });
    return emptied;
}

bool CodexLoginCancel::pending() const {
    std::lock_guard lock(mutex_);
    return sender_.has_value();
}

Status CodexLoginCancel::cancel() {
    return locked([&]() -> Status {
        if (!sender_) return {};
        if (!sender_->send(true)) return fail(error_connector_auth_failed());
        return {};
    });
}

void CodexLoginCancel::hold_for_tests(const std::function<void()>& action) {
    (void)locked([&]() -> Status {
        action();
        return {};
    });
}

CodexLoginCancel& codex_login_cancel() {
    // Heap-allocated and never deleted, so the holder is not destroyed during static destruction.
    static auto* const cancel = new CodexLoginCancel();
    return *cancel;
}

}  // namespace velmo::codex

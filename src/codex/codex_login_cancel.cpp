/*
 * A one-shot cancel signal whose sender and receiver share one mutex-guarded state, plus a
 * process-wide holder for the sender of the pending sign-in. A send stores a value and raises a
 * version. The receiver's arm either delivers at once, when the version moved since it last looked
 * or the sender is gone, or leaves a wake callback that the next send or the sender's destruction
 * runs outside the lock.
 */
#include "codex/codex_login_cancel.h"

namespace velmo::codex {

CancelSignal make_cancel_signal() {
    auto state = std::make_shared<detail::CancelWatchState>();
    return CancelSignal{CancelSignalSender(state), CancelSignalReceiver(state)};
}

CancelSignalSender::~CancelSignalSender() {
    if (!state_) return;
    std::function<void()> wake;
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        wake = std::move(state_->wake);
        state_->wake = nullptr;
    }
    // The wake callback locks the same mutex again, so it runs only after the guard is released.
    if (wake) wake();
}

bool CancelSignalSender::send(bool value) {
    std::function<void()> wake;
    {
        std::lock_guard lock(state_->mutex);
        // False once the receiver is destroyed; cancel turns that into an auth failure.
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
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    // Clearing wake drops the callback holding a pointer to this receiver, so a later send never
    // reaches it.
    state_->wake = nullptr;
}

bool CancelSignalReceiver::value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

void CancelSignalReceiver::arm(std::function<void(bool)> deliver) {
    std::unique_lock lock(state_->mutex);
    // Example: seen_version_ is 0 and one send made version 1, so the value is delivered now and
    // seen_version_ becomes 1.
    if (state_->version != seen_version_ || !state_->sender_alive) {
        seen_version_ = state_->version;
        const bool value = state_->value;
        lock.unlock();
        deliver(value);
        return;
    }
    // Called back under no lock by whoever changes the state next.
    auto* self = this;
    auto state = state_;
    state_->wake = [self, state, deliver = std::move(deliver)]() mutable {
        bool value;
        {
            std::lock_guard relock(state->mutex);
            value = state->value;
            // self may already be destroyed, so it is touched only while the receiver is alive.
            if (state->receiver_alive) self->seen_version_ = state->version;
        }
        deliver(value);
    };
}

void CodexLoginCancel::fill(CancelSignalSender sender) {
    std::lock_guard lock(mutex_);
    sender_.emplace(std::move(sender));
}

void CodexLoginCancel::empty() {
    std::optional<CancelSignalSender> dropped;
    {
        std::lock_guard lock(mutex_);
        // The sender is destroyed after the guard is released, because its destructor may run a
        // wake callback.
        dropped.swap(sender_);
    }
}

bool CodexLoginCancel::pending() const {
    std::lock_guard lock(mutex_);
    return sender_.has_value();
}

Status CodexLoginCancel::cancel() {
    std::lock_guard lock(mutex_);
    // With no pending sign-in, cancelling succeeds without sending anything.
    if (!sender_) return {};
    if (!sender_->send(true)) return fail(error_connector_auth_failed());
    return {};
}

CodexLoginCancel& codex_login_cancel() {
    // Allocated once and never deleted, so no destructor runs at exit.
    static auto* const cancel = new CodexLoginCancel();
    return *cancel;
}

}  // namespace velmo::codex

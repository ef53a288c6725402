#pragma once
// The process-wide state of the Codex runtime: the live sidecar sessions, the
// session key and binding they belong to, and the sticky clean-up flag, behind
// one asynchronous mutex that serves waiters in arrival order. Also the lock
// that serialises the Codex prepare step with the runtime shutdown.
//
// Lock order, on every path: run permits, then CodexRuntimeOperationLock, then
// CodexRuntimeState, then a session's own lock. CodexRuntimeState is held only
// for short steps that never wait.

#include "sidecar_runtime/async_fifo_semaphore.h"
#include "common/error_code.h"

#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"

namespace velmo::codex {

// One runtime session of the sidecar; defined by the session code.
struct CodexSession;

struct CodexSessionEntry {
    std::string invocation_id;  // the turn whose preparation created the entry
    std::string role;           // "advisor", or the customer turn's role
    std::shared_ptr<CodexSession> session;
};

struct CodexRuntimeStateData {
    std::vector<CodexSessionEntry> sessions;  // insertion order, at most 2
    std::optional<std::string> session_key;
    std::optional<Json> binding;              // a JSON object
    bool cleanup_unconfirmed = false;         // once set, never cleared while the process runs
    bool home_prepared = false;
};

// Exclusive access to the state for as long as it lives.
class CodexRuntimeStateGuard {
public:
    CodexRuntimeStateGuard(SemaphorePermit permit, CodexRuntimeStateData* data) noexcept
        : permit_(std::move(permit)), data_(data) {}
    CodexRuntimeStateData& operator*() const noexcept { return *data_; }
    CodexRuntimeStateData* operator->() const noexcept { return data_; }
    void unlock() noexcept { permit_.release(); data_ = nullptr; }

private:
    SemaphorePermit permit_;
    CodexRuntimeStateData* data_;
};

// An asynchronous mutex with waiters served first come, first served.
class AsyncMutex {
public:
    AsyncMutex() : gate_(1) {}
    // Completion signature void(SemaphorePermit): the lock, held until the
    // permit is dropped.
    template <typename CompletionToken>
    auto async_lock(CompletionToken&& token) {
        return gate_.async_acquire(1, std::forward<CompletionToken>(token));
    }
    SemaphorePermit try_lock() { return gate_.try_acquire(1); }

private:
    AsyncFifoSemaphore gate_;
};

class CodexRuntimeState {
public:
    // Completion signature void(CodexRuntimeStateGuard).
    template <typename CompletionToken>
    auto async_lock(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(CodexRuntimeStateGuard)>(
            [this](auto handler) {
                auto executor = asio::get_associated_executor(handler, asio::system_executor());
                mutex_.async_lock(asio::bind_executor(
                    executor, [this, h = std::move(handler)](SemaphorePermit permit) mutable {
                        std::move(h)(CodexRuntimeStateGuard(std::move(permit), &data_));
                    }));
            },
            token);
    }
    // For code that must not wait (and for tests): the guard when free.
    std::optional<CodexRuntimeStateGuard> try_lock();

private:
    AsyncMutex mutex_;
    CodexRuntimeStateData data_;
};

// Serialises the Codex prepare step and the runtime shutdown.
using CodexRuntimeOperationLock = AsyncMutex;

// The process-wide instances; never destroyed.
CodexRuntimeState& codex_runtime_state();
CodexRuntimeOperationLock& codex_runtime_operation_lock();

// On the locked state, changing nothing: "connector_codex_cleanup_unconfirmed"
// when the clean-up flag is set (checked first); "connector_runtime_busy" when
// a session is live; otherwise success.
Status check_codex_runtime_idle_locked(const CodexRuntimeStateData& state);

// On the locked state, changing nothing: "connector_codex_cleanup_unconfirmed"
// when the clean-up flag is set (checked first);
// "connector_codex_session_binding_mismatch" when a binding is recorded whose
// "model" is absent, not a string, or not byte-equal to the requested model;
// otherwise whether any session is live.
Result<bool> check_codex_runtime_binding(const CodexRuntimeStateData& state,
                                         std::string_view requested_model_identifier);

// The pre-check of a one-shot sidecar run (the caller holds both permits):
// locks the state, checks it as check_codex_runtime_idle_locked does and
// unlocks before completing. Completion signature void(Status).
template <typename CompletionToken>
auto check_codex_runtime_idle(CodexRuntimeState& state, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(Status)>(
        [&state](auto handler) {
            auto executor = asio::get_associated_executor(handler, asio::system_executor());
            state.async_lock(asio::bind_executor(
                executor, [h = std::move(handler)](CodexRuntimeStateGuard guard) mutable {
                    Status verdict = check_codex_runtime_idle_locked(*guard);
                    guard.unlock();
                    std::move(h)(std::move(verdict));
                }));
        },
        token);
}

template <typename CompletionToken>
auto check_codex_runtime_idle(CompletionToken&& token) {
    return check_codex_runtime_idle(codex_runtime_state(), std::forward<CompletionToken>(token));
}

}  // namespace velmo::codex

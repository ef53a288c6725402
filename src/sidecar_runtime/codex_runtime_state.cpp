/*
 * Implements the parts of the Codex runtime state that never wait: a try-lock that wraps the mutex
 * permit in a guard, the two leaked process-wide instances, and two read-only checks on already
 * locked state, each testing the sticky clean-up flag first.
 */
#include "sidecar_runtime/codex_runtime_state.h"

namespace velmo::codex {

std::optional<CodexRuntimeStateGuard> CodexRuntimeState::try_lock() {
    SemaphorePermit permit = mutex_.try_lock();
    // An empty permit means the mutex is held, someone waits ahead, or it is closed; the caller
    // gets no guard instead of waiting.
    if (!permit) return std::nullopt;
    return CodexRuntimeStateGuard(std::move(permit), &data_);
}

CodexRuntimeState& codex_runtime_state() {
    // Deliberately leaked, like every process-wide object tasks may touch.
    static auto* const state = new CodexRuntimeState();
    return *state;
}

CodexRuntimeOperationLock& codex_runtime_operation_lock() {
    static auto* const lock = new CodexRuntimeOperationLock();
    return *lock;
}

Status check_codex_runtime_idle_locked(const CodexRuntimeStateData& state) {
    if (state.cleanup_unconfirmed) return fail(error_connector_codex_cleanup_unconfirmed());
    if (!state.sessions.empty()) return fail(error_connector_runtime_busy());
    return {};
}

Result<bool> check_codex_runtime_binding(const CodexRuntimeStateData& state,
                                         std::string_view requested_model_identifier) {
    if (state.cleanup_unconfirmed) return fail(error_connector_codex_cleanup_unconfirmed());
    if (state.binding) {
        const Json& binding = *state.binding;
        if (!binding.is_object()) return fail(error_connector_codex_session_binding_mismatch());
        const auto model = binding.find("model");
        if (model == binding.end() || !model->is_string() ||
            model->get_ref<const std::string&>() != requested_model_identifier) {
            return fail(error_connector_codex_session_binding_mismatch());
        }
    }
    // Success carries whether any session is live, so a matching binding with no sessions yields
    // false.
    return !state.sessions.empty();
}

}  // namespace velmo::codex

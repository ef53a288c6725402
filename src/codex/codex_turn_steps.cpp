/*
 * Both Codex turn steps read the runtime state's cleanup_unconfirmed flag under its async lock and
 * always fail: with the cleanup code when the flag is set, otherwise with a fixed refusal.
 */
#include "codex/codex_turn_steps.h"

#include "codex/codex_runtime_state.h"

#include <asio/use_awaitable.hpp>

namespace velmo::codex {
namespace {

asio::awaitable<bool> cleanup_unconfirmed() {
    CodexRuntimeStateGuard guard = co_await codex_runtime_state().async_lock(asio::use_awaitable);
    // The flag is copied, so the lock is held only for this read.
    const bool unconfirmed = guard->cleanup_unconfirmed;
    co_return unconfirmed;
}

}  // namespace

asio::awaitable<Status> codex_control_prepare(const Json&) {
    const bool unconfirmed = co_await cleanup_unconfirmed();
    if (unconfirmed) co_return fail(error_connector_codex_cleanup_unconfirmed());
    co_return fail(error_connector_official_runtime_unavailable());
}

asio::awaitable<Result<ProviderReply>> codex_control_exchange(const Json&) {
    const bool unconfirmed = co_await cleanup_unconfirmed();
    if (unconfirmed) co_return fail(error_connector_codex_cleanup_unconfirmed());
    co_return fail(error_connector_codex_session_binding_mismatch());
}

}  // namespace velmo::codex

#pragma once
// The Codex steps of a turn as the turn commands call them: "prepare" before
// a Codex turn is invoked, "exchange" to run it. This build has no runtime
// sidecar sessions yet, so both answer as the runtime does when no session
// can be started or found.

#include "common/error_code.h"
#include "common/json_value.h"
#include "connector/provider_reply.h"

#include <asio/awaitable.hpp>

namespace velmo::codex {

// "connector_codex_cleanup_unconfirmed" once a clean-up was not confirmed;
// otherwise "connector_official_runtime_unavailable": no runtime session can
// be started here.
asio::awaitable<Status> codex_control_prepare(const Json& turn);

// "connector_codex_cleanup_unconfirmed" once a clean-up was not confirmed;
// otherwise "connector_codex_session_binding_mismatch": no session key has
// been recorded, so no prepared session belongs to the turn.
asio::awaitable<Result<ProviderReply>> codex_control_exchange(const Json& turn);

}  // namespace velmo::codex

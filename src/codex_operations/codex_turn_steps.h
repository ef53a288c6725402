#pragma once
// The Codex steps of a turn as the turn commands call them: "prepare" places
// the turn in its runtime sidecar session before it is invoked, "exchange"
// runs it there and checks the reply. Also the one-shot customer-home runs
// the prepare step and the runtime shutdown make.

#include "sidecar_runtime/sidecar_launch.h"
#include "common/error_code.h"
#include "common/json_value.h"
#include "turn_types/provider_reply.h"

#include <asio/awaitable.hpp>

#include <cstddef>

namespace velmo::codex {

inline constexpr std::size_t kCodexTurnContentLimit = 2'097'152;
inline constexpr std::uint64_t kCustomerHomeStdoutCap = 4'096;

// Binds the turn to a session (closing the sessions the resolution took out),
// prepares the customer home when needed, starts the session's sidecar when it
// has none, and has the sidecar accept the turn through one "prepare" request;
// the invocation id is then recorded in the session. The caller holds one run
// permit.
asio::awaitable<Status> codex_control_prepare(const Json& turn);

// Runs a prepared turn on its session through one "exchange" request and
// returns the checked reply. Any failure of the request or of the check
// closes the session. The caller holds one run permit.
asio::awaitable<Result<ProviderReply>> codex_control_exchange(const Json& turn);

// The reply of an exchange: a ProviderReply with no model, cost or currency,
// whose content is a finished Responses reply with token counts matching the
// reply's. "connector_codex_control_invalid" for a result that is no
// ProviderReply; "connector_turn_response_invalid" for a failed check.
Result<ProviderReply> check_codex_turn_result(const Json& result);

// One "customer-home-prepare" or "customer-home-clear" run; it must print
// {"status":"ready"} and exit 0. The caller holds CodexRuntimeOperationLock.
asio::awaitable<Status> run_customer_home_operation(std::string_view mode);

}  // namespace velmo::codex

#pragma once
// Which runtime session serves a turn, and the bindings that keep the runtime
// on one piece of work at a time: one case (customer turns) or one question
// assessment (advisor turns), one tenant, user, device, execution session,
// model and funding source, and at most two sessions, one of the owner role
// and one of any other role.
//
// Everything here is synchronous and runs under the lock the caller holds
// (CodexRuntimeState, or a session's own lock for check_session_turn). No
// wait, process or file.

#include "sidecar_runtime/codex_runtime_state.h"
#include "sidecar_sessions/codex_session.h"
#include "common/error_code.h"
#include "common/json_value.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::codex {

inline constexpr std::string_view kCustomerTurnContract = "velmo-customer-responses-turn-v1";
inline constexpr std::string_view kAdvisorTurnContract = "question-suitability-advisor-v1";

// "case:<case_id>" or "assessment:<assessment_id>";
// "connector_codex_control_invalid" for another contract or a missing or
// non-string id.
Result<std::string> codex_session_key(const Json& turn);

// {tenant, user, device, session, model, funding}, each a copy of the turn's
// member or null.
Json runtime_binding_from_turn(const Json& turn);

// The binding a session records: the runtime binding for a customer
// session, the whole turn for an advisor session.
Json session_binding_from_turn(CodexSessionKind kind, const Json& turn);

// The runtime's flag, then the recorded binding against the turn's.
Status check_turn_runtime_binding(const CodexRuntimeStateData& state, const Json& turn);

// Whether the prepare step must prepare the customer home before this turn.
bool home_preparation_needed(const CodexRuntimeStateData& state, const Json& turn);

struct CodexSessionResolution {
    std::shared_ptr<CodexSession> session;
    // Taken out of the state, in their former order; the caller closes them
    // after releasing the state.
    std::vector<std::shared_ptr<CodexSession>> sessions_to_close;
};

// Reuses, creates or replaces the turn's session.
Result<CodexSessionResolution> resolve_codex_session(CodexRuntimeStateData& state, const Json& turn);

// The first entry of the role's class ("owner" alone, or everything else).
std::optional<std::size_t> find_same_role_class_entry(const std::vector<CodexSessionEntry>& entries,
                                                      std::string_view role);

// The session prepared for the turn's invocation (for its exchange).
Result<std::shared_ptr<CodexSession>> find_prepared_session(const CodexRuntimeStateData& state, const Json& turn);

// The checks of a turn on its locked session: flags, the kind's turn rules,
// and the session's recorded binding.
Status check_session_turn(const CodexSession& session, const Json& turn);

}  // namespace velmo::codex

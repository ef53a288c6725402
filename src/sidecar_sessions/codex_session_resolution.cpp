/*
 * Decides which runtime session serves a turn and keeps the runtime state bound to one session key
 * and one binding. Turns are read through member and string_member, which yield null for a
 * non-object turn, a missing member or a non-string value, so a malformed field becomes an invalid
 * or mismatch failure. resolve_codex_session is the only function that changes the caller's
 * CodexRuntimeStateData: it may switch the key, reset the binding and hand removed sessions back
 * for the caller to close. find_prepared_session and check_session_turn only check, the first
 * against the runtime state, the second against one session's flags and recorded binding.
 */
#include "sidecar_sessions/codex_session_resolution.h"

#include "customer_turn/customer_turn_contract.h"
#include "customer_turn/question_advisor_turn_contract.h"

#include <algorithm>

namespace velmo::codex {
namespace {

ErrorCode invalid() { return error_connector_codex_control_invalid(); }
ErrorCode mismatch() { return error_connector_codex_session_binding_mismatch(); }

// The pointer points into turn, so it stays usable only while turn lives unchanged.
const Json* member(const Json& turn, const char* name) {
    if (!turn.is_object()) return nullptr;
    auto it = turn.find(name);
    return it == turn.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& turn, const char* name) {
    const Json* value = member(turn, name);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool is_advisor_turn(const Json& turn) {
    const std::string* contract = string_member(turn, "contract_version");
    return contract && *contract == kAdvisorTurnContract;
}

// The entry's role: "advisor" for advisor turns, else the turn's role text.
Result<std::string> role_of(const Json& turn) {
    // An advisor turn takes the fixed role "advisor" even if it carries a role member; a customer
    // turn without a string role fails invalid.
    if (is_advisor_turn(turn)) return std::string("advisor");
    const std::string* role = string_member(turn, "role");
    if (!role) return fail(invalid());
    return *role;
}

}  // namespace

// The contract is checked before the id: a customer turn with case_id "c7" gives "case:c7", an
// advisor turn with assessment_id "a1" gives "assessment:a1", and a numeric id fails invalid.
Result<std::string> codex_session_key(const Json& turn) {
    const std::string* contract = string_member(turn, "contract_version");
    if (!contract) return fail(invalid());
    if (*contract == kCustomerTurnContract) {
        const std::string* id = string_member(turn, "case_id");
        if (!id) return fail(invalid());
        return "case:" + *id;
    }
    if (*contract == kAdvisorTurnContract) {
        const std::string* id = string_member(turn, "assessment_id");
        if (!id) return fail(invalid());
        return "assessment:" + *id;
    }
    return fail(invalid());
}

Json runtime_binding_from_turn(const Json& turn) {
    Json binding = Json::object();
    // A missing member is stored as an explicit null, so a turn without device_id and one with
    // device_id null give equal bindings.
    for (auto [name, source] : {std::pair{"tenant", "tenant_id"}, std::pair{"user", "user_id"},
                                std::pair{"device", "device_id"}, std::pair{"session", "execution_session_id"},
                                std::pair{"model", "requested_model_identifier"}, std::pair{"funding", "funding_source"}}) {
        const Json* value = member(turn, source);
        binding[name] = value ? *value : Json(nullptr);
    }
    return binding;
}

Json session_binding_from_turn(CodexSessionKind kind, const Json& turn) {
    // An advisor session binds the whole turn, so a later turn on it that differs in any member
    // fails check_session_turn with a mismatch.
    return kind == CodexSessionKind::customer ? runtime_binding_from_turn(turn) : turn;
}

Status check_turn_runtime_binding(const CodexRuntimeStateData& state, const Json& turn) {
    // The clean-up flag is checked before the binding, so it is reported even when the binding
    // would also mismatch.
    if (state.cleanup_unconfirmed) return fail(error_connector_codex_cleanup_unconfirmed());
    // With no recorded binding any turn passes; resolve_codex_session records one when it creates
    // a session.
    if (state.binding && !json_equal(*state.binding, runtime_binding_from_turn(turn))) return fail(mismatch());
    return {};
}

// With no recorded key, preparation is needed only if the turn yields a key; with a recorded key,
// a turn whose key fails counts as needing it too.
bool home_preparation_needed(const CodexRuntimeStateData& state, const Json& turn) {
    if (!state.home_prepared) return true;
    auto key = codex_session_key(turn);
    if (!state.session_key) return key.has_value();
    return !key || *key != *state.session_key;
}

std::optional<std::size_t> find_same_role_class_entry(const std::vector<CodexSessionEntry>& entries,
                                                      std::string_view role) {
    // There are two classes, owner and everything else: role "guest" matches an entry of role
    // "reviewer" but not one of role "owner". The first match wins.
    const bool owner = role == "owner";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if ((entries[i].role == "owner") == owner) return i;
    }
    return std::nullopt;
}

Result<CodexSessionResolution> resolve_codex_session(CodexRuntimeStateData& state, const Json& turn) {
    if (state.cleanup_unconfirmed) return fail(error_connector_codex_cleanup_unconfirmed());
    // The key is computed before anything changes, so a turn of an unknown contract fails with the
    // state untouched.
    std::string key = VELMO_TRY(codex_session_key(turn));
    const bool advisor = is_advisor_turn(turn);
    const std::string* invocation_id = string_member(turn, "invocation_id");
    // A role failure is held back until after the binding check, so on an unchanged key a cleanup
    // or mismatch failure is reported first.
    auto role = role_of(turn);

    CodexSessionResolution resolution;
    if (state.session_key && *state.session_key != key) {
        // After a key change nothing but these two checks can fail, so they
        // are made before any session leaves the state: a refused turn must
        // not drop live sessions without their orderly close.
        if (!invocation_id || !role) return fail(invalid());
        // Every session leaves in its former order and the binding is reset, so the binding check
        // below passes and the new turn's binding is recorded further down; session_key itself is
        // replaced only when the new entry is added.
        for (auto& entry : state.sessions) resolution.sessions_to_close.push_back(std::move(entry.session));
        state.sessions.clear();
        state.binding.reset();
    }
    VELMO_TRY_STATUS(check_turn_runtime_binding(state, turn));
    if (!invocation_id) return fail(invalid());
    if (!role) return fail(std::move(role).error());

    // Reuse.
    for (const auto& entry : state.sessions) {
        // Sessions are matched by invocation id alone; the same invocation under another role is a
        // mismatch, never a second session.
        if (entry.invocation_id != *invocation_id) continue;
        if (entry.role != *role) return fail(mismatch());
        resolution.session = entry.session;
        return resolution;
    }
    // An advisor turn never replaces or joins a session serving another
    // invocation of its assessment.
    if (advisor && !state.sessions.empty()) return fail(mismatch());

    // Eviction of the same role class.
    if (auto position = find_same_role_class_entry(state.sessions, *role)) {
        // At most one entry is replaced: with owner and reviewer held, a new "guest" invocation
        // moves the reviewer out for closing, leaving room for the new entry.
        resolution.sessions_to_close.push_back(std::move(state.sessions[*position].session));
        state.sessions.erase(state.sessions.begin() + static_cast<std::ptrdiff_t>(*position));
    }
    // Two entries still held after eviction means the new one would be a third, so the turn fails
    // for capacity.
    if (state.sessions.size() >= 2) return fail(error_connector_codex_runtime_capacity());

    auto session = std::make_shared<CodexSession>(advisor ? CodexSessionKind::advisor : CodexSessionKind::customer);
    // Only the first session after a key change records the binding; later ones were already
    // checked against it.
    if (!state.binding) state.binding = runtime_binding_from_turn(turn);
    state.session_key = std::move(key);
    // The entry and the resolution each hold a reference to the same session.
    state.sessions.push_back(CodexSessionEntry{*invocation_id, *role, session});
    resolution.session = std::move(session);
    return resolution;
}

// Checks without changing the state: binding first, then the turn's key must equal the recorded
// one; an invocation that resolve_codex_session never added fails as not prepared.
Result<std::shared_ptr<CodexSession>> find_prepared_session(const CodexRuntimeStateData& state, const Json& turn) {
    VELMO_TRY_STATUS(check_turn_runtime_binding(state, turn));
    const std::string key = VELMO_TRY(codex_session_key(turn));
    if (!state.session_key || *state.session_key != key) return fail(mismatch());
    const std::string* invocation_id = string_member(turn, "invocation_id");
    if (!invocation_id) return fail(invalid());
    for (const auto& entry : state.sessions) {
        if (entry.invocation_id == *invocation_id) return entry.session;
    }
    return fail(error_connector_codex_invocation_not_prepared());
}

Status check_session_turn(const CodexSession& session, const Json& turn) {
    // A session carrying both flags reports cleanup_unconfirmed, since that flag is checked first.
    if (session.cleanup_unconfirmed) return fail(error_connector_codex_cleanup_unconfirmed());
    if (session.closed) return fail(error_connector_codex_control_closed());
    if (session.kind == CodexSessionKind::advisor) {
        VELMO_TRY_STATUS(check_question_advisor_turn(turn));
        const std::string* kind = string_member(turn, "connector_kind");
        // Beyond the advisor contract checks, an advisor turn must name connector_kind
        // "codex_subscription".
        if (!kind || *kind != "codex_subscription") return fail(invalid());
    } else {
        VELMO_TRY_STATUS(check_customer_responses_turn(turn));
    }
    // The turn is compared in the session kind's own binding form; a session with no recorded
    // binding accepts any turn that passed the checks above.
    if (session.binding && !json_equal(*session.binding, session_binding_from_turn(session.kind, turn))) {
        return fail(mismatch());
    }
    return {};
}

}  // namespace velmo::codex

/*
 * Carries a customer turn through the Codex sidecar in two commands. codex_control_prepare, under
 * the runtime operation lock, resolves which session serves the turn and closes any sessions the
 * resolution displaced. It prepares the customer home when needed, starts the session's sidecar if
 * it has none, sends a "prepare" request, and records the turn's invocation id on success.
 * codex_control_exchange then finds that prepared session and sends "exchange" under the session's
 * lock, with a time limit taken from the turn. It passes the reply through
 * check_codex_turn_result. Failures close the session or mark the clean-up unconfirmed.
 */
#include "codex_operations/codex_turn_steps.h"

#include "sidecar_runtime/codex_runtime_state.h"
#include "sidecar_sessions/codex_diagnostics.h"
#include "sidecar_sessions/codex_session.h"
#include "sidecar_sessions/codex_session_resolution.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace velmo::codex {
namespace {

std::string invocation_id_or_empty(const Json& turn) {
    if (!turn.is_object()) return {};
    const auto found = turn.find("invocation_id");
    if (found == turn.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// Unlike invocation_id_or_empty, this returns null instead of a string, so callers can tell a
// missing or non-string id from any present one.
const Json* invocation_id_of(const Json& turn) {
    if (!turn.is_object()) return nullptr;
    const auto found = turn.find("invocation_id");
    if (found == turn.end() || !found->is_string()) return nullptr;
    return &*found;
}

// A customer turn carries its whole history in "body"."input"; a fresh
// sidecar has none of it, so only a first turn (one item) can start one.
bool single_input_item(const Json& turn) {
    if (!turn.is_object()) return false;
    const auto body = turn.find("body");
    if (body == turn.end() || !body->is_object()) return false;
    const auto input = body->find("input");
    return input != body->end() && input->is_array() && input->size() == 1;
}

bool contains_id(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A non-negative integer written without fraction or exponent, equal to want.
bool usage_count_matches(const Json& usage, const char* name, std::uint64_t want) {
    // Example: with want 12, a stored 12 matches. A stored -3 fails the sign check before the
    // cast. A value held as floating-point fails both branches.
    const auto found = usage.find(name);
    if (found == usage.end()) return false;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>() == want;
    if (found->is_number_integer()) return found->get<std::int64_t>() >= 0 &&
                                           static_cast<std::uint64_t>(found->get<std::int64_t>()) == want;
    return false;
}

asio::awaitable<void> set_cleanup_unconfirmed() {
    CodexRuntimeStateGuard guard = co_await codex_runtime_state().async_lock(asio::use_awaitable);
    guard->cleanup_unconfirmed = true;
}

}  // namespace

Result<ProviderReply> check_codex_turn_result(const Json& result) {
    // A result that is neither array nor object, or that does not parse as a provider reply, is
    // malformed control data. The content checks below refuse with turn_response_invalid instead.
    if (!result.is_array() && !result.is_object()) return fail(error_connector_codex_control_invalid());
    auto read = parse_provider_reply(result);
    if (!read) return fail(error_connector_codex_control_invalid());
    ProviderReply reply = std::move(*read);

    const auto refused = [] { return fail(error_connector_turn_response_invalid()); };
    // The reply must not claim a model revision, a cost, a reported model identifier or a
    // currency, and must not mark its cost known.
    if (reply.served_provider_model_revision || reply.estimated_customer_cost || reply.provider_reported_model_identifier ||
        reply.currency) {
        return refused();
    }
    if (reply.cost_known) return refused();
    const Json& content = reply.content;
    if (!content.is_object()) return refused();
    if (const auto model = content.find("model"); model != content.end() && !model->is_null()) return refused();
    const auto status = content.find("status");
    if (status == content.end() || !status->is_string() || status->get_ref<const std::string&>() != "completed") {
        return refused();
    }
    const auto output = content.find("output");
    if (output == content.end() || !output->is_array()) return refused();
    const auto usage = content.find("usage");
    if (usage == content.end() || !usage->is_object()) return refused();
    // The usage counts in the content must equal the token counts parsed into the reply, so the
    // two accounts of usage cannot disagree.
    if (!usage_count_matches(*usage, "input_tokens", reply.input_tokens) ||
        !usage_count_matches(*usage, "output_tokens", reply.output_tokens)) {
        return refused();
    }
    // The content's serialised size is bounded. A size that cannot be computed counts as malformed
    // control data, not as a refused response.
    const auto size = json_text_size(content, JsonWriteOptions{});
    if (!size) return fail(error_connector_codex_control_invalid());
    if (*size > kCodexTurnContentLimit) return refused();
    return reply;
}

asio::awaitable<Status> run_customer_home_operation(std::string_view mode) {
    SidecarVerb verb;
    // Only these two modes map to sidecar verbs; any other text fails before a sidecar starts.
    if (mode == "customer-home-prepare") {
        verb = SidecarVerb::customer_home_prepare;
    } else if (mode == "customer-home-clear") {
        verb = SidecarVerb::customer_home_clear;
    } else {
        co_return fail(error_connector_codex_control_invalid());
    }
    // Locals, not temporaries of the co_await expression: g++ 12 can destroy
    // those twice.
    std::vector<std::string> no_words;
    std::optional<std::string> no_input;
    SidecarRunLimits limits = sidecar_run_limits(verb);
    auto ran = co_await run_sidecar_once(verb, std::move(no_words), std::move(no_input), std::move(limits));
    if (!ran) co_return fail(std::move(ran).error());
    if (ran->exit_code != 0) co_return fail(sidecar_failure_error(ran->output));
    const auto value = read_json(ran->output);
    // The output must be one JSON object with exactly one member, "status", equal to "ready"; any
    // extra member fails.
    if (!value || !value->is_object() || value->size() != 1) co_return fail(error_connector_codex_control_invalid());
    const auto status = value->find("status");
    if (status == value->end() || !status->is_string() || status->get_ref<const std::string&>() != "ready") {
        co_return fail(error_connector_codex_control_invalid());
    }
    co_return Status{};
}

asio::awaitable<Status> codex_control_prepare(const Json& turn) {
    SemaphorePermit operation = co_await codex_runtime_operation_lock().async_lock(asio::use_awaitable);

    bool home_needed = false;
    CodexSessionResolution resolution;
    {
        CodexRuntimeStateGuard state = co_await codex_runtime_state().async_lock(asio::use_awaitable);
        // Both answers come from one locked view of the state, and the lock is dropped before any
        // failure returns or any session is closed.
        home_needed = home_preparation_needed(*state, turn);
        auto resolved = resolve_codex_session(*state, turn);
        state.unlock();
        if (!resolved) co_return fail(std::move(resolved).error());
        resolution = std::move(*resolved);
    }

    // Sessions the resolution took out end before this turn may start: the
    // runtime never serves two pieces of work at once.
    while (!resolution.sessions_to_close.empty()) {
        // Sessions are closed one at a time, in order. The first failure returns at once, so the
        // remaining displaced sessions are not attempted.
        std::shared_ptr<CodexSession> closing = std::move(resolution.sessions_to_close.front());
        resolution.sessions_to_close.erase(resolution.sessions_to_close.begin());
        Status closed = co_await close_sidecar_session(std::move(closing));
        if (!closed) {
            // After a failed close, the state entry for this turn's invocation id is removed and
            // the clean-up marked unconfirmed before the error returns.
            const std::string id = invocation_id_or_empty(turn);
            {
                CodexRuntimeStateGuard state = co_await codex_runtime_state().async_lock(asio::use_awaitable);
                std::erase_if(state->sessions, [&](const CodexSessionEntry& entry) { return entry.invocation_id == id; });
                state->cleanup_unconfirmed = true;
            }
            co_return fail(std::move(closed).error());
        }
    }

    if (home_needed) {
        Status home = co_await run_customer_home_operation("customer-home-prepare");
        if (!home) {
            // A failed preparation marks the clean-up unconfirmed and is recorded against the
            // turn; the outcome of that record is ignored.
            co_await set_cleanup_unconfirmed();
            (void)record_home_preparation_failure(turn, home.error());
            co_return fail(std::move(home).error());
        }
        // home_prepared is set only after the sidecar reported ready, so a shutdown clears only a
        // home that was prepared.
        CodexRuntimeStateGuard state = co_await codex_runtime_state().async_lock(asio::use_awaitable);
        state->home_prepared = true;
    }

    CodexSession& session = *resolution.session;
    // The session lock is held from here through the prepare request, so the checks and the id
    // list cannot change while it runs.
    SemaphorePermit session_lock = co_await session.lock.async_lock(asio::use_awaitable);
    if (Status checked = check_session_turn(session, turn); !checked) co_return checked;
    const Json* id_value = invocation_id_of(turn);
    if (id_value == nullptr) co_return fail(error_connector_codex_control_invalid());
    const std::string& id = id_value->get_ref<const std::string&>();
    const bool known = contains_id(session.prepared_invocation_ids, id);
    // An id already prepared can be prepared again even at the limit; a new id needs free room.
    // Example: with the list full, a repeat passes and a fresh id fails with runtime_capacity.
    if (!known && session.prepared_invocation_ids.size() >= kSessionPreparedIdLimit) {
        co_return fail(error_connector_codex_runtime_capacity());
    }
    if (!session.sidecar) {
        // When the session has no sidecar yet, a turn with more than one input item fails as
        // resume_unavailable instead of starting one.
        if (!single_input_item(turn)) co_return fail(error_connector_codex_resume_unavailable());
        auto started = start_sidecar_runtime(session.kind);
        if (!started) co_return fail(std::move(started).error());
        session.sidecar.emplace(std::move(*started));
    }
    // The binding is taken from the first turn that reaches this point and kept for later turns.
    if (!session.binding) session.binding = session_binding_from_turn(session.kind, turn);

    auto reply = co_await send_control_request(*session.sidecar, "prepare", &turn, sidecar_time_limits().prepare);
    // A failed request, or a reply other than null, marks the session closed before the error
    // returns.
    if (!reply) {
        mark_session_closed(session);
        co_return fail(std::move(reply).error());
    }
    if (!reply->is_null()) {
        mark_session_closed(session);
        co_return fail(error_connector_codex_control_invalid());
    }
    // The id is recorded only after the sidecar accepted the prepare.
    if (!known) session.prepared_invocation_ids.push_back(id);
    co_return Status{};
}

asio::awaitable<Result<ProviderReply>> codex_control_exchange(const Json& turn) {
    std::shared_ptr<CodexSession> handle;
    {
        CodexRuntimeStateGuard state = co_await codex_runtime_state().async_lock(asio::use_awaitable);
        auto found = find_prepared_session(*state, turn);
        state.unlock();
        if (!found) co_return fail(std::move(found).error());
        handle = std::move(*found);
    }
    CodexSession& session = *handle;
    SemaphorePermit session_lock = co_await session.lock.async_lock(asio::use_awaitable);
    if (Status checked = check_session_turn(session, turn); !checked) co_return fail(std::move(checked).error());
    const Json* id_value = invocation_id_of(turn);
    if (id_value == nullptr) co_return fail(error_connector_codex_control_invalid());
    // The exchange requires this exact invocation id to have been prepared on this session.
    if (!contains_id(session.prepared_invocation_ids, id_value->get_ref<const std::string&>())) {
        co_return fail(error_connector_codex_invocation_not_prepared());
    }
    const auto timeout = turn.find("timeout_seconds");
    if (timeout == turn.end() || !timeout->is_number()) co_return fail(error_connector_codex_control_invalid());
    const double seconds = timeout->get<double>();
    // Example: timeout_seconds 30.5 passes and becomes 30.5 seconds cast to SidecarDuration,
    // truncated toward zero, plus exchange_margin. NaN, negative values and values above 14460
    // fail.
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > 14'460.0) co_return fail(error_connector_codex_control_invalid());
    const auto limit = std::chrono::duration_cast<SidecarDuration>(std::chrono::duration<double>(seconds)) +
                       sidecar_time_limits().exchange_margin;
    if (!session.sidecar) co_return fail(error_connector_codex_control_invalid());

    auto result = co_await send_control_request(*session.sidecar, "exchange", &turn, limit);
    if (!result) {
        mark_session_closed(session);
        co_return fail(std::move(result).error());
    }
    auto checked = check_codex_turn_result(*result);
    // A reply that fails the content checks also marks the session closed.
    if (!checked) {
        mark_session_closed(session);
        co_return fail(std::move(checked).error());
    }
    co_return std::move(*checked);
}

}  // namespace velmo::codex

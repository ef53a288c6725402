#include "connector/connector_invocation_command.h"

#include "sidecar_runtime/codex_runtime_state.h"
#include "sidecar_runtime/sidecar_launch.h"
#include "sidecar_runtime/connector_runtime_gate.h"
#include "common/blocking_pool.h"
#include "connector/chat_completions_call.h"
#include "connector/connector_preflight.h"
#include "connector/security_alarm.h"
#include "connector/turn_commands.h"

#include <asio/use_awaitable.hpp>

#include <chrono>

namespace velmo {
namespace {

// The alarm of a sidecar that refused one tool action. The event type is
// the sidecar's only when it is a plain token; the record never carries
// anything else the sidecar said.
Status record_sidecar_tool_action_alarm(const ConnectorInvocation& invocation, const codex::SidecarFailure& report) {
    if (report.error_code != "connector_tool_action_rejected" || report.tool_action_count != 1u) return {};
    const std::string event_type = report.event_type && is_alarm_event_type(*report.event_type)
                                       ? *report.event_type
                                       : std::string("unknown_action_event");
    return write_security_alarm_receipt(invocation.requiredModelRevision, invocation.protocolVersion, event_type,
                                        report.filesystem_cleanup_failed.value_or(false));
}

// The "codex_subscription" path: one sidecar "run" that reads the encoded
// invocation and prints a reply or a failure report. Writing the input and
// waiting for the output share one deadline, so a sidecar that never reads
// its input cannot keep the permits beyond the run's limit.
asio::awaitable<Result<ProviderReply>> run_sidecar_invocation(const ConnectorInvocation* invocation) {
    Status idle = co_await codex::check_codex_runtime_idle(asio::use_awaitable);
    if (!idle) co_return fail(idle.error());
    auto located = codex::locate_sidecar_executable();
    if (!located) co_return fail(located.error());
    // Validation failures surface here, after the executable was found.
    auto encoded = encode_connector_invocation(*invocation);
    if (!encoded) co_return fail(encoded.error());

    const auto limit = std::chrono::duration_cast<codex::SidecarDuration>(
        std::chrono::duration<double>(invocation->timeoutSeconds));
    std::optional<std::string> input(std::move(*encoded));
    Result<codex::SidecarRunOutput> ran = co_await codex::run_sidecar_once(
        codex::SidecarVerb::run, {}, std::move(input), codex::sidecar_run_limits(codex::SidecarVerb::run, limit));
    if (!ran) co_return fail(ran.error());

    if (ran->exit_code == 0) {
        auto reply = provider_reply_from_bytes(ran->output);
        if (!reply) co_return fail(error_connector_sidecar_response_invalid());
        co_return check_sidecar_provider_reply(std::move(*reply));
    }
    if (const auto report = codex::parse_sidecar_failure(ran->output)) {
        (void)record_sidecar_tool_action_alarm(*invocation, *report);
    }
    co_return fail(codex::sidecar_failure_error(ran->output));
}

}  // namespace

Result<ProviderReply> check_sidecar_provider_reply(ProviderReply reply) {
    const bool plausible = !reply.served_provider_model_revision && !reply.provider_reported_model_identifier &&
                           !reply.estimated_customer_cost && !reply.currency && !reply.cost_known &&
                           reply.input_tokens <= 1'000'000 && reply.output_tokens <= 100'000 &&
                           reply.content.is_object();
    if (!plausible) return fail(error_connector_sidecar_response_invalid());
    return reply;
}

Result<ProviderReply> invoke_openai_connector(const ConnectorInvocation& invocation, const ProviderEndpoint& endpoint) {
    VELMO_TRY_STATUS(validate_connector_invocation(invocation));
    Result<ProviderReply> reply = [&]() -> Result<ProviderReply> {
        const SecretText key = VELMO_TRY(read_stored_openai_key());
        return call_chat_completions(invocation, key.view(), endpoint);
    }();
    if (!reply && reply.error() == error_connector_tool_action_rejected()) {
        // The record is the trace of the incident; whether it could be
        // written does not change what the page is told.
        (void)write_security_alarm_receipt(invocation.requiredModelRevision, invocation.protocolVersion,
                                           "provider_tool_action", false);
    }
    return reply;
}

asio::awaitable<Result<shell::JsonRecord>> invoke_connector(std::string kind, ConnectorInvocation invocation) {
    auto permit = co_await codex::acquire_connector_runtime_exclusive(asio::use_awaitable);
    if (!permit) co_return fail(permit.error());

    std::optional<Result<ProviderReply>> reply;
    const ConnectorInvocation* held = &invocation;
    if (kind == "codex_subscription") {
        reply.emplace(co_await run_sidecar_invocation(held));
    } else if (kind == "openai_api") {
        reply.emplace(co_await run_blocking([held] { return invoke_openai_connector(*held); }));
    } else {
        co_return fail(error_connector_kind_forbidden());
    }
    if (!*reply) co_return fail(reply->error());
    co_return provider_reply_record(**reply);
}

}  // namespace velmo

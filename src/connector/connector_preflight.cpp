#include "connector/connector_preflight.h"

#include "sidecar_runtime/codex_runtime_state.h"
#include "codex_operations/codex_status.h"
#include "sidecar_runtime/connector_runtime_gate.h"
#include "common/blocking_pool.h"
#include "turn_types/contract_manifest.h"
#include "credentials/credential_store.h"

#include <asio/use_awaitable.hpp>

namespace velmo {
namespace {

// The binding check on the briefly locked runtime state: whether a live
// session exists, or why the runtime cannot serve the model.
asio::awaitable<Result<bool>> codex_binding(const std::string* requested_model_identifier) {
    codex::CodexRuntimeStateGuard guard = co_await codex::codex_runtime_state().async_lock(asio::use_awaitable);
    Result<bool> live = codex::check_codex_runtime_binding(*guard, *requested_model_identifier);
    guard.unlock();
    co_return live;
}

}  // namespace

Result<SecretText> read_stored_openai_key() {
    auto stored = VELMO_TRY(credentials::read_credential(credentials::kOpenAiKeyName));
    if (!stored || credentials::is_blank_credential_text(stored->view())) {
        return fail(error_connector_credential_missing());
    }
    return std::move(*stored);
}

asio::awaitable<Status> check_connector_kind_and_model(std::string kind, std::string requested_model_identifier) {
    if (!is_catalogued_model(requested_model_identifier)) co_return fail(error_connector_model_not_reviewed());
    if (kind == "openai_api") {
        Status present = co_await run_blocking([]() -> Status { return credentials::read_openai_api_key(); });
        co_return present;
    }
    if (kind != "codex_subscription") co_return fail(error_connector_kind_forbidden());

    Result<bool> live = co_await codex_binding(&requested_model_identifier);
    if (!live) co_return fail(live.error());
    // A live session already proves a signed-in runtime for this model; the
    // status run would refuse to start beside it anyway.
    if (*live) co_return Status{};
    Status signed_in = co_await codex::probe_codex_status();
    co_return signed_in;
}

asio::awaitable<Status> connector_preflight(std::string kind, std::string requested_model_identifier) {
    auto permit = co_await codex::acquire_connector_runtime_exclusive(asio::use_awaitable);
    if (!permit) co_return fail(permit.error());
    Status checked = co_await check_connector_kind_and_model(std::move(kind), std::move(requested_model_identifier));
    co_return checked;
}

}  // namespace velmo

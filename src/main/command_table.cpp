// The program's 42 commands: name, body, argument keys in reading order, and
// mode. Wiring a real body is a change of its line only.
#include <array>

#include "codex_operations/codex_login.h"
#include "codex_operations/codex_runtime_commands.h"
#include "codex_operations/codex_status.h"
#include "connector/capability_check.h"
#include "connector/connector_invocation_command.h"
#include "connector/connector_preflight.h"
#include "connector/turn_commands.h"
#include "credentials/credential_commands.h"
#include "customer_journal/delivery_commands.h"
#include "customer_turn/turn_contract_commands.h"
#include "main/invoke_dispatcher.h"
#include "shell/journey_argument.h"
#include "shell/command_records.h"
#include "shell/deployment_config.h"
#include "shell/exports.h"
#include "shell/external_links.h"
#include "shell/journey_commands.h"
#include "shell/journey_pack.h"

namespace velmo {

using shell::async_command;
using shell::sync_command;

namespace {

// The element type is deduced from what sync_command and async_command return, and command_table
// turns this array into a span of shell::CommandEntry, so each helper must yield exactly that
// type. Being constexpr, the whole table is built at compile time. invoke_dispatcher searches it
// linearly by exact name, so if a name appeared twice only the earlier entry would ever be
// reached. The helper chosen sets the mode: a sync_command body runs on the dispatching thread and
// answers before the dispatcher returns, while an async_command body becomes a detached task.
constexpr std::array kCommands = {
    // Credential store, device identity, envelopes, delivery records.
    sync_command<"credential_get", &credentials::ipc::credential_get, "name">(),
    sync_command<"credential_set", &credentials::ipc::credential_set, "name", "value">(),
    sync_command<"credential_delete", &credentials::ipc::credential_delete, "name">(),
    sync_command<"device_public_keys", &credentials::ipc::device_public_keys, "scope", "createIfMissing">(),
    sync_command<"next_proof_counter", &credentials::ipc::next_proof_counter, "scope">(),
    sync_command<"sign_with_device_key", &credentials::ipc::sign_with_device_key, "payloadB64", "scope">(),
    sync_command<"delete_device_credentials", &credentials::ipc::delete_device_credentials, "scope">(),
    sync_command<"open_task_envelope", &credentials::ipc::open_task_envelope, "ciphertextB64", "scope">(),
    sync_command<"seal_customer_delivery", &customer_journal::ipc::seal_customer_delivery, "identity", "value">(),
    sync_command<"open_customer_delivery", &customer_journal::ipc::open_customer_delivery, "identity", "ciphertext">(),
    // Shell: deployment, journeys, exports, links.
    sync_command<"deployment_config", &deployment_config>(),
    sync_command<"journey_mode_requested", &journey_mode_requested>(),
    sync_command<"journey_config", &journey_config>(),
    sync_command<"record_journey_receipt", &record_journey_receipt, "receipt">(),
    sync_command<"record_journey_failure", &record_journey_failure, "stage", "errorCode">(),
    sync_command<"close_recorded_journey", &close_recorded_journey, "app", "successful">(),
    sync_command<"export_memorandum", &export_memorandum, "caseId", "content">(),
    sync_command<"export_professional_memo", &export_professional_memo, "caseId", "revision", "format", "content">(),
    sync_command<"open_external_https", &open_external_https, "url">(),
    // Turn validation and the turn journal.
    sync_command<"validate_customer_turn", &customer_turn::ipc::validate_customer_turn, "kind", "turn">(),
    sync_command<"validate_question_advisor_turn", &customer_turn::ipc::validate_question_advisor_turn, "kind", "turn">(),
    sync_command<"retire_customer_turn", &retire_customer_turn, "kind", "turn", "expectedResponseChecksum">(),
    sync_command<"retire_question_advisor_turn", &retire_question_advisor_turn, "kind", "turn", "expectedResponseChecksum">(),
    sync_command<"recover_customer_turn", &recover_customer_turn, "kind", "turn">(),
    sync_command<"recover_question_advisor_turn", &recover_question_advisor_turn, "kind", "turn">(),
    sync_command<"customer_turn_retirement", &customer_turn_retirement, "kind", "turn">(),
    sync_command<"question_advisor_turn_retirement", &question_advisor_turn_retirement, "kind", "turn">(),
    sync_command<"assert_customer_turn_absent", &assert_customer_turn_absent, "kind", "turn">(),
    sync_command<"assert_question_advisor_turn_absent", &assert_question_advisor_turn_absent, "kind", "turn">(),
    // Codex runtime (synchronous part).
    sync_command<"codex_cancel_login", &codex::codex_cancel_login>(),
    // Turn tasks and the connector.
    async_command<"prepare_customer_turn", &prepare_customer_turn, "kind", "turn">(),
    async_command<"prepare_question_advisor_turn", &prepare_question_advisor_turn, "kind", "turn">(),
    async_command<"invoke_customer_turn", &invoke_customer_turn, "kind", "turn">(),
    async_command<"invoke_question_advisor_turn", &invoke_question_advisor_turn, "kind", "turn">(),
    async_command<"invoke_connector", &invoke_connector, "kind", "invocation">(),
    async_command<"connector_preflight", &connector_preflight, "kind", "requestedModelIdentifier">(),
    async_command<"connector_capability_check", &connector_capability_check, "kind", "requestedModelIdentifier", "modelAssurance">(),
    // Codex runtime.
    async_command<"codex_login", &codex::codex_login, "onProgress">(),
    async_command<"codex_logout", &codex::codex_logout>(),
    async_command<"codex_auth_status", &codex::codex_auth_status>(),
    async_command<"close_customer_runtime", &codex::close_customer_runtime>(),
    async_command<"close_interactive_app", &codex::close_interactive_app, "app">(),
};

}  // namespace

// Returns a view of the static array rather than a copy, so the span stays valid for the life of
// the process and every dispatch reads the same read-only entries. A name absent from it makes
// invoke_dispatcher return false, leaving the host to reject the call with its own not-found text.
// For example, "credential_get" matches an early entry and runs synchronously, while "codex_login"
// near the end is spawned as a task. Adding a command means adding one entry above; the order of
// entries never changes which mode a command runs in.
std::span<const shell::CommandEntry> command_table() { return kCommands; }

}  // namespace velmo

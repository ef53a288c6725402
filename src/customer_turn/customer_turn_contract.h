#pragma once
// The rules every customer turn (a CustomerResponsesTurn, the opened payload
// of a research or intake model call) must pass before the program records,
// prepares or runs it. The first failing rule decides the code.

#include <string_view>

#include "common/error_code.h"
#include "common/json_value.h"

namespace velmo {

class ContractManifestSlot;

// Largest compact JSON text of a turn document: 4 MiB less 1 KiB.
inline constexpr std::size_t kTurnDocumentMaxBytes = 4193280;

// True for exactly "codex_subscription" or "openai_api" (byte for byte).
bool is_interactive_connector_kind(std::string_view kind) noexcept;

// The rules of a customer turn. Codes: "connector_turn_contract_invalid",
// "connector_idempotency_invalid", "connector_model_not_reviewed",
// "connector_turn_prompt_mismatch", and "connector_contract_manifest_invalid"
// passed on from the manifest.
Status check_customer_responses_turn(const Json& turn);
// The same rules against another manifest (tests).
Status check_customer_responses_turn(const Json& turn, ContractManifestSlot& manifest);

// The kind gate ("connector_interactive_runtime_unavailable" for any kind but
// the two interactive ones, without looking at the turn), then the rules.
// Also the body of the validate_customer_turn command.
Status validate_customer_turn(std::string_view kind, const Json& turn);

}  // namespace velmo

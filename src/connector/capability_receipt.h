#pragma once
// Capability receipts: the desktop's record that one capability check passed
// (which connector and model, under which catalogue assurance, by which
// application version, when, against which request). The receipt a sidecar
// prints in its "capability" mode is checked and turned into the desktop's
// own; the writer stamps a receipt with a checksum and an id and stores it as
// <local data>/VELMO/capability-receipts/<receipt_id>.json.

#include "common/error_code.h"
#include "common/json_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

inline constexpr std::string_view capability_receipt_schema = "velmo-capability-receipt-v1";
inline constexpr std::size_t capability_receipt_max_bytes = 65'536;

// The member's string when it is 1 to max_bytes bytes of ASCII letters,
// digits, space, ".", "_", ":", "+" and "-".
std::optional<std::string> check_receipt_token(const Json& receipt, std::string_view member, std::size_t max_bytes);

// The sidecar's receipt turned into a "codex_subscription" receipt (16
// members): "connector_sidecar_response_invalid" when the document is not an
// object, "connector_capability_post_validation_failed" when any requirement
// fails. Members the desktop does not read are dropped.
Result<Json> check_codex_capability_receipt(const Json& document, std::string_view requested_model_identifier,
                                            std::string_view model_assurance);

// The "openai_api" receipt (15 members) of a Models check that passed.
Json openai_capability_receipt(std::string_view requested_model_identifier, std::string_view model_assurance,
                               std::string_view provider_reported_model_identifier, std::uint64_t started_ms,
                               std::uint64_t completed_ms);

// SHA-256 of "GET /v1/models/" and the identifier, as lower-case hex.
std::string models_request_contract_sha256(std::string_view requested_model_identifier);

// Adds receipt_payload_sha256 and receipt_id and stores the receipt; returns
// the stored receipt. Codes: "capability_receipt_invalid",
// "capability_receipt_time_invalid", "capability_receipt_path_unavailable",
// "capability_receipt_write_failed".
Result<Json> write_capability_receipt(Json receipt);

}  // namespace velmo

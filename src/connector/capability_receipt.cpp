/*
 * Turns either a sidecar's capability receipt or the result of an OpenAI Models check into a
 * receipt object, and stores it. check_codex_capability_receipt accepts the sidecar document only
 * when every requirement holds, then rebuilds the receipt from the values it checked.
 * openai_capability_receipt builds a receipt directly from its arguments. Both take the schema,
 * the app version and the caller's model assurance themselves. write_capability_receipt then
 * hashes the compact sorted text, derives an id from the clock, the kind and that hash, and writes
 * the pretty text under that id.
 */
#include "connector/capability_receipt.h"

#include "common/json_writer.h"
#include "common/sha256.h"
#include "connector/receipt_files.h"
#include "customer_turn/turn_checks.h"
#include "context/application_context.h"

namespace velmo {
namespace {

// 2^53 - 1: the largest integer every JSON reader holds exactly.
constexpr std::uint64_t kSafeIntegerMax = 9'007'199'254'740'991;

const Json* find_member(const Json& object, std::string_view name) {
    const auto found = object.find(std::string(name));
    return found == object.end() ? nullptr : &*found;
}

// One check covers both presence and range for a count. An absent member, a non-integer or a value
// above 2^53 - 1 all give nullopt. For example, 9007199254740992 is refused and 42 passes.
std::optional<std::uint64_t> safe_count(const Json& document, std::string_view name) {
    const Json* value = find_member(document, name);
    if (value == nullptr) return std::nullopt;
    // Digits only: a sign ("-0" included), a fraction or an exponent fails.
    const auto count = json_digits_only_integer(*value);
    if (!count || *count > kSafeIntegerMax) return std::nullopt;
    return count;
}

// Takes exactly `length` hex digits in either case. The text is kept as given, so an upper-case
// checksum from the sidecar is stored in upper case.
bool is_hex_text(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Timestamps of the OpenAI receipt: 1500 gives "unix-ms:1500", which also fits
// check_receipt_token's character set.
std::string unix_ms_text(std::uint64_t millis) { return "unix-ms:" + std::to_string(millis); }

}  // namespace

// Non-objects, absent or non-string members, empty text and text over max_bytes are refused before
// the scan. The length is counted in bytes, and any byte outside the set fails, every non-ASCII
// byte included.
std::optional<std::string> check_receipt_token(const Json& receipt, std::string_view member, std::size_t max_bytes) {
    if (!receipt.is_object()) return std::nullopt;
    const Json* value = find_member(receipt, member);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty() || text.size() > max_bytes) return std::nullopt;
    for (char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                             c == '.' || c == '_' || c == ':' || c == '+' || c == '-';
        if (!allowed) return std::nullopt;
    }
    return text;
}

Result<Json> check_codex_capability_receipt(const Json& document, std::string_view requested_model_identifier,
                                            std::string_view model_assurance) {
    if (!document.is_object()) return fail(error_connector_sidecar_response_invalid());
    const Json* reported = find_member(document, "provider_reported_model_identifier");
    const Json* contract_sha = find_member(document, "request_contract_sha256");
    const auto tool_actions = safe_count(document, "tool_action_count");
    const auto input_tokens = safe_count(document, "input_tokens");
    const auto output_tokens = safe_count(document, "output_tokens");
    const auto sdk_version = check_receipt_token(document, "sdk_version", 50);
    const auto codex_version = check_receipt_token(document, "codex_version", 80);
    const auto started_at = check_receipt_token(document, "started_at", 64);
    const auto completed_at = check_receipt_token(document, "completed_at", 64);
    // The conditions fold into one result, so the error does not say which member failed. The
    // sidecar must name the same requested model and must report the provider model as present and
    // null. tool_action_count may be any safe count. The versions must not be the literal
    // "unavailable".
    const bool holds =
        is_string_equal(member_or_null(document, "schema_version"), "velmo-codex-capability-receipt-v2") &&
        is_string_equal(member_or_null(document, "runtime_transport"), "customer_app_server") &&
        is_string_equal(member_or_null(document, "requested_model_identifier"), requested_model_identifier) &&
        reported != nullptr && reported->is_null() && tool_actions && input_tokens && output_tokens &&
        is_string_equal(member_or_null(document, "outcome"), "passed") && sdk_version && *sdk_version != "unavailable" &&
        codex_version && *codex_version != "unavailable" && started_at && completed_at && contract_sha != nullptr &&
        contract_sha->is_string() && is_hex_text(contract_sha->get_ref<const std::string&>(), 64);
    if (!holds) return fail(error_connector_capability_post_validation_failed());

    // The receipt is rebuilt from checked values rather than copied, so unknown sidecar members
    // never reach it. connector_kind and model_assurance come from the caller, not from the
    // document.
    Json receipt = Json::object();
    receipt["schema_version"] = capability_receipt_schema;
    receipt["connector_kind"] = "codex_subscription";
    receipt["requested_model_identifier"] = requested_model_identifier;
    receipt["provider_reported_model_identifier"] = nullptr;
    receipt["model_assurance"] = model_assurance;
    receipt["app_version"] = context::kAppVersion;
    receipt["sdk_version"] = *sdk_version;
    receipt["codex_version"] = *codex_version;
    receipt["input_tokens"] = *input_tokens;
    receipt["output_tokens"] = *output_tokens;
    receipt["tool_action_count"] = *tool_actions;
    receipt["runtime_transport"] = "customer_app_server";
    receipt["outcome"] = "passed";
    receipt["started_at"] = *started_at;
    receipt["completed_at"] = *completed_at;
    receipt["request_contract_sha256"] = *contract_sha;
    return receipt;
}

// The identifier is appended as given, without encoding: "m1" hashes the text "GET /v1/models/m1".
std::string models_request_contract_sha256(std::string_view requested_model_identifier) {
    std::string request = "GET /v1/models/";
    request.append(requested_model_identifier);
    return sha256_hex(request);
}

// The members the Codex receipt takes from the sidecar are null here, and tool_action_count is 0.
// Unlike that receipt, this one has no runtime_transport member.
Json openai_capability_receipt(std::string_view requested_model_identifier, std::string_view model_assurance,
                               std::string_view provider_reported_model_identifier, std::uint64_t started_ms,
                               std::uint64_t completed_ms) {
    Json receipt = Json::object();
    receipt["schema_version"] = capability_receipt_schema;
    receipt["connector_kind"] = "openai_api";
    receipt["requested_model_identifier"] = requested_model_identifier;
    receipt["provider_reported_model_identifier"] = provider_reported_model_identifier;
    receipt["model_assurance"] = model_assurance;
    receipt["app_version"] = context::kAppVersion;
    receipt["sdk_version"] = nullptr;
    receipt["codex_version"] = nullptr;
    receipt["input_tokens"] = nullptr;
    receipt["output_tokens"] = nullptr;
    receipt["tool_action_count"] = 0;
    receipt["outcome"] = "passed";
    receipt["started_at"] = unix_ms_text(started_ms);
    receipt["completed_at"] = unix_ms_text(completed_ms);
    receipt["request_contract_sha256"] = models_request_contract_sha256(requested_model_identifier);
    return receipt;
}

// The checksum covers the compact sorted text of the receipt as passed in, before receipt_id and
// receipt_payload_sha256 exist. To recheck a stored file, drop those two members and write it
// compactly again.
Result<Json> write_capability_receipt(Json receipt) {
    if (!receipt.is_object()) return fail(error_capability_receipt_invalid());
    auto payload = write_json(receipt, JsonWriteOptions{JsonMemberOrder::sorted, JsonNonAscii::raw,
                                                        JsonLayout::compact, JsonFaults::refuse});
    // The size limit applies to the compact text. The pretty text written later carries more
    // whitespace and two more members, and it is not measured again.
    if (!payload || payload->size() > capability_receipt_max_bytes) return fail(error_capability_receipt_invalid());
    const std::string payload_sha256 = sha256_hex(*payload);
    const std::uint64_t millis = VELMO_TRY(unix_millis_now());
    const Json* kind = find_member(receipt, "connector_kind");
    if (kind == nullptr || !kind->is_string()) return fail(error_capability_receipt_invalid());
    // The kind becomes part of a file name: only the two real kinds may.
    const auto& kind_text = kind->get_ref<const std::string&>();
    if (kind_text != "openai_api" && kind_text != "codex_subscription") return fail(error_capability_receipt_invalid());

    // For example, clock 12345 and kind openai_api give "12345-openai_api-" followed by the first
    // 16 hex digits of the checksum. This id is also the file name.
    const std::string receipt_id = std::to_string(millis) + "-" + kind_text + "-" + payload_sha256.substr(0, 16);
    receipt["receipt_id"] = receipt_id;
    receipt["receipt_payload_sha256"] = payload_sha256;
    auto pretty = write_json(receipt, JsonWriteOptions{JsonMemberOrder::sorted, JsonNonAscii::raw, JsonLayout::pretty,
                                                       JsonFaults::refuse});
    if (!pretty) return fail(error_capability_receipt_invalid());
    VELMO_TRY_STATUS(write_receipt_file("capability-receipts", receipt_id, *pretty,
                                        ReceiptFolderCodes{error_capability_receipt_path_unavailable(),
                                                           error_capability_receipt_write_failed()}));
    return receipt;
}

}  // namespace velmo

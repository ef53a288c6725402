#include "customer_turn/question_advisor_turn_contract.h"

#include "common/json_reader.h"
#include "common/json_sha256.h"
#include "common/json_writer.h"
#include "common/sha256.h"
#include "turn_types/contract_manifest.h"
#include "turn_types/desktop_contract.h"
#include "customer_turn/customer_turn_contract.h"
#include "customer_turn/turn_checks.h"

namespace velmo {

namespace {

ErrorCode tci() { return error_connector_turn_contract_invalid(); }
ErrorCode mismatch() { return error_connector_advisor_checksum_mismatch(); }

Status require_string_equal(const Json& value, std::string_view text) {
    if (!is_string_equal(value, text)) return fail(tci());
    return {};
}

bool same_checksum(const Json& stored, const std::string& computed) {
    return stored.get_ref<const std::string&>() == computed;
}

// The input content: the question and the two labelled examples.
Status check_content(const Json& content) {
    VELMO_TRY_STATUS(require_exact_members(content, {"question", "language", "examples"}));
    VELMO_TRY(require_text_length(content["question"], 1, 20000));
    VELMO_TRY(require_text_length(content["language"], 2, 35));
    const Json& examples = content["examples"];
    VELMO_TRY_STATUS(require_exact_members(examples, {"version", "examples"}));
    VELMO_TRY_STATUS(require_string_equal(examples["version"], "question-advisor-examples-v1"));
    const Json& items = examples["examples"];
    if (!items.is_array() || items.size() != 2) return fail(tci());
    const char* labels[] = {"A", "B"};
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& example = items[i];
        VELMO_TRY_STATUS(
            require_exact_members(example, {"label", "question_text", "observed_outcome", "workload_annotation"}));
        VELMO_TRY_STATUS(require_string_equal(example["label"], labels[i]));
        VELMO_TRY(require_text_length(example["question_text"], 1, 20000));
        VELMO_TRY(require_text_length(example["observed_outcome"], 1, 2000));
        VELMO_TRY(require_text_length(example["workload_annotation"], 1, 3000));
    }
    return {};
}

// The contract document as the rules read it; empty when it is no JSON text.
std::optional<Json> read_contract_document(std::string_view text) {
    JsonReadOptions options;
    options.duplicate_members = JsonDuplicateMembers::keep_last;
    auto document = read_json(text, options);
    if (!document) return std::nullopt;
    return std::move(*document);
}

// The rules against a contract document already read (nothing when the
// document is no JSON text: every turn then fails at the model list).
Status check_turn(const Json& turn, ContractManifestSlot& manifest_slot, const std::optional<Json>& document) {
    // 1. Shape.
    VELMO_TRY_STATUS(require_exact_members(
        turn, {"contract_version", "tenant_id", "user_id", "device_id", "execution_session_id", "assessment_id",
               "invocation_id", "connector_kind", "requested_model_identifier", "funding_source", "profile_id",
               "profile_version", "profile_checksum_sha256", "question_checksum_sha256", "prompt_checksum_sha256",
               "examples_checksum_sha256", "input_checksum_sha256", "output_schema_checksum_sha256",
               "idempotency_key", "timeout_seconds", "max_input_tokens", "body"}));
    // 2. Fixed strings.
    VELMO_TRY_STATUS(require_string_equal(turn["contract_version"], "question-suitability-advisor-v1"));
    VELMO_TRY_STATUS(require_string_equal(turn["funding_source"], "customer_managed"));
    VELMO_TRY_STATUS(require_string_equal(turn["profile_id"], "question-suitability-advisor"));
    VELMO_TRY_STATUS(require_string_equal(turn["profile_version"], "1.0.0"));
    // 3.
    if (!is_string_equal(turn["connector_kind"], "codex_subscription") &&
        !is_string_equal(turn["connector_kind"], "openai_api")) {
        return fail(tci());
    }
    // 4. Size of the compact text.
    {
        // Counted, not written: the text itself is not needed.
        auto size = json_text_size(turn, JsonWriteOptions{.faults = JsonFaults::refuse});
        if (!size || *size > kTurnDocumentMaxBytes) return fail(tci());
    }
    // 5. Identifiers.
    for (const char* name :
         {"tenant_id", "user_id", "device_id", "execution_session_id", "assessment_id", "invocation_id"}) {
        VELMO_TRY_STATUS(require_uuid_text(turn[name]));
    }
    // 6. Checksum forms (the profile checksum is checked for form alone).
    for (const char* name : {"profile_checksum_sha256", "question_checksum_sha256", "prompt_checksum_sha256",
                             "examples_checksum_sha256", "input_checksum_sha256", "output_schema_checksum_sha256"}) {
        VELMO_TRY_STATUS(require_checksum_text(turn[name]));
    }
    // 7, 8. Limits; the time limit is a whole number of seconds here.
    VELMO_TRY(require_unsigned_in_range(turn["timeout_seconds"], 1, 600));
    VELMO_TRY(require_unsigned_in_range(turn["max_input_tokens"], 1, 2000000));
    // 9. The idempotency key travels as a request header.
    std::string_view idempotency_key = VELMO_TRY(require_text_length(turn["idempotency_key"], 1, 200));
    if (!is_header_value_text(idempotency_key)) return fail(error_connector_idempotency_invalid());
    // 10. Requested model: listed for advisor turns by the contract document.
    std::string_view requested = VELMO_TRY(require_text_length(turn["requested_model_identifier"], 1, 200));
    if (!document) return fail(tci());
    const Json* advisor_models =
        resolve_json_pointer(*document, "/models/QuestionAdvisorTurn/properties/requested_model_identifier/enum");
    if (advisor_models == nullptr || !advisor_models->is_array()) return fail(tci());
    bool listed = false;
    for (const Json& model : *advisor_models) listed = listed || is_string_equal(model, requested);
    if (!listed) return fail(error_connector_model_not_reviewed());
    // 11 to 20. The body is prescribed almost member by member.
    const Json& body = turn["body"];
    VELMO_TRY_STATUS(require_exact_members(
        body, {"model", "instructions", "input", "store", "reasoning", "include", "tools", "tool_choice",
               "parallel_tool_calls", "max_output_tokens", "text", "safety_identifier", "metadata"}));
    VELMO_TRY_STATUS(require_exact_members(body["reasoning"], {"effort"}));
    VELMO_TRY_STATUS(require_string_equal(body["model"], requested));
    if (!is_bool_equal(body["store"], false)) return fail(tci());
    VELMO_TRY_STATUS(require_string_equal(body["reasoning"]["effort"], "max"));
    {
        const Json& include = body["include"];
        if (!include.is_array() || include.size() != 1 || !is_string_equal(include[0], "reasoning.encrypted_content")) {
            return fail(tci());
        }
    }
    if (!body["tools"].is_array() || !body["tools"].empty()) return fail(tci());
    if (!is_bool_equal(body["parallel_tool_calls"], false)) return fail(tci());
    VELMO_TRY_STATUS(require_string_equal(body["tool_choice"], "auto"));
    {
        Json expected = Json::object();
        expected["velmo_invocation_id"] = turn["invocation_id"];
        expected["velmo_assessment_id"] = turn["assessment_id"];
        expected["velmo_purpose"] = "question-suitability-advisor-v1";
        if (!json_equal(body["metadata"], expected)) return fail(tci());
    }
    // 21. Output token limit from the contract.
    auto manifest = VELMO_TRY(manifest_slot.get());
    VELMO_TRY(require_unsigned_in_range(body["max_output_tokens"], 1, manifest->customer_turn_output_tokens));
    // 22.
    VELMO_TRY(require_text_length(body["safety_identifier"], 1, 500));
    // 23. The prompt is the one the checksum names.
    std::string_view instructions = VELMO_TRY(require_text_length(body["instructions"], 1, 100000));
    if (!same_checksum(turn["prompt_checksum_sha256"], sha256_hex(instructions))) return fail(mismatch());
    // 24. The output schema is the contract's AdvisorResult, exactly.
    VELMO_TRY_STATUS(require_exact_members(body["text"], {"format"}));
    const Json& format = body["text"]["format"];
    VELMO_TRY_STATUS(require_exact_members(format, {"type", "name", "schema", "strict"}));
    VELMO_TRY(require_text_length(format["name"], 1, 100));
    VELMO_TRY_STATUS(require_string_equal(format["type"], "json_schema"));
    if (!is_bool_equal(format["strict"], true)) return fail(tci());
    {
        const Json* advisor_result = resolve_json_pointer(*document, "/models/AdvisorResult");
        if (advisor_result == nullptr || !json_equal(format["schema"], *advisor_result)) return fail(tci());
    }
    // 25. One user item whose content is a JSON text.
    const Json& input = body["input"];
    if (!input.is_array() || input.size() != 1) return fail(tci());
    const Json& item = input[0];
    VELMO_TRY_STATUS(require_exact_members(item, {"role", "content"}));
    VELMO_TRY_STATUS(require_string_equal(item["role"], "user"));
    if (!item["content"].is_string()) return fail(tci());
    JsonReadOptions content_options;
    content_options.duplicate_members = JsonDuplicateMembers::keep_last;
    content_options.max_depth = kJsonMaxDepth;
    // White space between tokens is where the bulk of a large content text
    // can be; the reader goes through it a byte at a time, so each run is
    // shortened to one space first (which reads the same, and fails the same).
    auto content =
        read_json(collapse_json_white_space(item["content"].get_ref<const std::string&>()), content_options);
    if (!content) return fail(tci());
    // 26.
    VELMO_TRY_STATUS(check_content(*content));
    // 27 to 30. The checksums are recomputed over what was parsed, not over
    // the text as sent.
    if (!same_checksum(turn["input_checksum_sha256"], canonical_json_sha256(*content))) return fail(mismatch());
    if (!same_checksum(turn["examples_checksum_sha256"], canonical_json_sha256((*content)["examples"]))) {
        return fail(mismatch());
    }
    if (!same_checksum(turn["output_schema_checksum_sha256"], canonical_json_sha256(format["schema"]))) {
        return fail(mismatch());
    }
    if (!same_checksum(turn["question_checksum_sha256"],
                       sha256_hex((*content)["question"].get_ref<const std::string&>()))) {
        return fail(mismatch());
    }
    return {};
}

}  // namespace

Status check_question_advisor_turn(const Json& turn, ContractManifestSlot& manifest_slot,
                                   std::string_view contract_document) {
    return check_turn(turn, manifest_slot, read_contract_document(contract_document));
}

Status check_question_advisor_turn(const Json& turn) {
    // The compiled-in document never changes: it is read once (311 KB, more
    // than a millisecond per reading).
    static const std::optional<Json> document = read_contract_document(desktop_contract_text());
    return check_turn(turn, process_contract_manifest_slot(), document);
}

Status validate_question_advisor_turn(std::string_view kind, const Json& turn) {
    if (!is_interactive_connector_kind(kind)) return fail(error_connector_interactive_runtime_unavailable());
    VELMO_TRY_STATUS(check_question_advisor_turn(turn));
    // The turn is bound to the connector it was issued for.
    if (!is_string_equal(turn["connector_kind"], kind)) return fail(tci());
    return {};
}

}  // namespace velmo

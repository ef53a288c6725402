/*
 * Checks a customer Responses turn document against the contract before it is sent. The order is
 * the outer members, fixed strings, size, identifiers, checksums, limits and model, then the
 * request body with its prompt, metadata, output format and tools, then the phase rules. Each step
 * returns at its first failure, so a turn that breaks several rules reports the code of the
 * earliest step. Most failures are connector_turn_contract_invalid. A bad idempotency header
 * value, a model missing from the contract manifest and a prompt whose SHA-256 differs from
 * prompt_checksum_sha256 each have their own code. The manifest is read from a slot, the process's
 * own by default.
 */
#include "customer_turn/customer_turn_contract.h"

#include <array>

#include "common/json_writer.h"
#include "common/sha256.h"
#include "turn_types/contract_manifest.h"
#include "customer_turn/turn_checks.h"

namespace velmo {

namespace {

ErrorCode tci() { return error_connector_turn_contract_invalid(); }

// These are the eight tools any role may be offered in research; kOwnerTools adds the five that
// only the owner may be offered.
constexpr std::array<std::string_view, 8> kResearchTools = {
    "search_corpus",         "open_passages",           "open_provision",           "find_in_document",
    "get_adjacent_passages", "get_document_metadata",   "list_document_structure",  "calculate_decimal",
};
constexpr std::array<std::string_view, 5> kOwnerTools = {
    "commission_preparer",          "commission_reviewer", "commission_preparer_revision",
    "commission_reviewer_recheck",  "await_delegation",
};

// A linear search over both lists; a name must match exactly.
bool is_known_tool(std::string_view name) {
    for (auto tool : kResearchTools)
        if (tool == name) return true;
    for (auto tool : kOwnerTools)
        if (tool == name) return true;
    return false;
}

Status require_string_equal(const Json& value, std::string_view text) {
    if (!is_string_equal(value, text)) return fail(tci());
    return {};
}

// The role's reasoning effort, or none for an unknown role.
std::optional<std::string_view> effort_of_role(std::string_view role) {
    // The body's reasoning effort must equal this, so a reviewer turn carries {"effort":"xhigh"}.
    if (role == "owner") return "max";
    if (role == "preparer") return "medium";
    if (role == "reviewer") return "xhigh";
    return std::nullopt;
}

Status check_tool(const Json& tool, bool owner) {
    VELMO_TRY_STATUS(require_exact_members(tool, {"type", "name", "description", "parameters", "strict"}));
    std::string_view name = VELMO_TRY(require_text_length(tool["name"], 1, 100));
    VELMO_TRY_STATUS(require_string_equal(tool["type"], "function"));
    if (!is_bool_equal(tool["strict"], true)) return fail(tci());
    if (!tool["parameters"].is_object()) return fail(tci());
    // A name must be in one of the two lists. For a preparer or reviewer, the next test then
    // leaves only the eight research tools, since every owner tool starts with commission_ or is
    // await_delegation.
    if (!is_known_tool(name)) return fail(tci());
    // Only the owner commissions and awaits other roles.
    if (!owner && (name.starts_with("commission_") || name == "await_delegation")) return fail(tci());
    VELMO_TRY(require_text_length(tool["description"], 0, 10000));
    return {};
}

}  // namespace

// Only these two kinds reach the turn checks; validate_customer_turn answers any other kind with
// interactive_runtime_unavailable.
bool is_interactive_connector_kind(std::string_view kind) noexcept {
    return kind == "codex_subscription" || kind == "openai_api";
}

Status check_customer_responses_turn(const Json& turn, ContractManifestSlot& manifest_slot) {
    // 1. Shape.
    VELMO_TRY_STATUS(require_exact_members(
        turn, {"contract_version", "workflow_contract", "tenant_id", "user_id", "device_id", "execution_session_id",
               "case_id", "run_id", "invocation_id", "role", "phase", "profile_id", "profile_version",
               "prompt_checksum_sha256", "input_checksum_sha256", "output_schema_checksum_sha256",
               "requested_model_identifier", "funding_source", "idempotency_key", "timeout_seconds",
               "max_input_tokens", "body"}));
    // 2. Fixed strings.
    VELMO_TRY_STATUS(require_string_equal(turn["contract_version"], "velmo-customer-responses-turn-v1"));
    VELMO_TRY_STATUS(require_string_equal(turn["workflow_contract"], "agentic-memo-max-owner-v2"));
    VELMO_TRY_STATUS(require_string_equal(turn["funding_source"], "customer_managed"));
    // 3. Size of the compact text; it bounds every later step.
    {
        // Counted, not written: the text itself is not needed.
        auto size = json_text_size(turn, JsonWriteOptions{.faults = JsonFaults::refuse});
        // A missing size is refused like an oversize one. The bound is checked before the later
        // steps walk the body's arrays and strings.
        if (!size || *size > kTurnDocumentMaxBytes) return fail(tci());
    }
    // 4. Identifiers.
    for (const char* name : {"tenant_id", "user_id", "device_id", "execution_session_id", "case_id", "invocation_id"}) {
        VELMO_TRY_STATUS(require_uuid_text(turn[name]));
    }
    // 5. Profile.
    VELMO_TRY(require_text_length(turn["profile_id"], 1, 200));
    VELMO_TRY(require_text_length(turn["profile_version"], 1, 200));
    // 6. The idempotency key travels as a request header.
    std::string_view idempotency_key = VELMO_TRY(require_text_length(turn["idempotency_key"], 1, 200));
    // A key of the right length that cannot be sent as a header value gets its own code,
    // connector_idempotency_invalid.
    if (!is_header_value_text(idempotency_key)) return fail(error_connector_idempotency_invalid());
    // 7. Checksum forms.
    const Json& prompt_checksum = turn["prompt_checksum_sha256"];
    VELMO_TRY_STATUS(require_checksum_text(prompt_checksum));
    VELMO_TRY_STATUS(require_checksum_text(turn["input_checksum_sha256"]));
    VELMO_TRY_STATUS(require_checksum_text(turn["output_schema_checksum_sha256"]));
    // 8. Time limit: any number in (0, 600].
    {
        const Json& timeout = turn["timeout_seconds"];
        if (!timeout.is_number()) return fail(tci());
        // Any JSON number converts to double, so 0.5 and 600 pass, while 0, negative values and
        // 600.5 are refused.
        double seconds = timeout.get<double>();
        if (!(seconds > 0.0 && seconds <= 600.0)) return fail(tci());
    }
    // 9. Input token limit.
    VELMO_TRY(require_unsigned_in_range(turn["max_input_tokens"], 1, 2000000));
    // 10. Requested model: one the contract lets customer turns request.
    std::string_view requested = VELMO_TRY(require_text_length(turn["requested_model_identifier"], 1, 200));
    auto manifest = VELMO_TRY(manifest_slot.get());
    // A well-formed model that the manifest does not list gets connector_model_not_reviewed; a
    // failed manifest read returns its own error one line earlier.
    if (!manifest->customer_turn_models.contains(std::string(requested))) return fail(error_connector_model_not_reviewed());
    // 11. Role.
    std::string_view role = VELMO_TRY(require_text_length(turn["role"], 1, 20));
    auto effort = effort_of_role(role);
    // Roles other than owner, preparer and reviewer are refused here.
    if (!effort) return fail(tci());
    const bool owner = role == "owner";
    // 12. The Responses request body.
    const Json& body = turn["body"];
    VELMO_TRY_STATUS(require_exact_members(
        body, {"model", "instructions", "input", "store", "reasoning", "include", "tools", "tool_choice",
               "parallel_tool_calls", "max_output_tokens", "text", "safety_identifier", "metadata"}));
    // 13 to 18.
    VELMO_TRY_STATUS(require_string_equal(body["model"], requested));
    if (!is_bool_equal(body["store"], false)) return fail(tci());
    VELMO_TRY_STATUS(require_string_equal(body["tool_choice"], "auto"));
    {
        const Json& include = body["include"];
        if (!include.is_array() || include.size() != 1 || !is_string_equal(include[0], "reasoning.encrypted_content")) {
            return fail(tci());
        }
    }
    // Either boolean value is accepted; only the type is fixed.
    if (!body["parallel_tool_calls"].is_boolean()) return fail(tci());
    VELMO_TRY_STATUS(require_exact_members(body["reasoning"], {"effort"}));
    VELMO_TRY_STATUS(require_string_equal(body["reasoning"]["effort"], *effort));
    // 19. The prompt is the one the checksum names.
    std::string_view instructions = VELMO_TRY(require_text_length(body["instructions"], 1, 100000));
    // The prompt's hex SHA-256 is compared as text with the declared checksum, so any change to
    // the prompt fails with connector_turn_prompt_mismatch.
    if (sha256_hex(instructions) != prompt_checksum.get_ref<const std::string&>()) {
        return fail(error_connector_turn_prompt_mismatch());
    }
    // 20. Input items: their content is free, each is an object.
    {
        const Json& input = body["input"];
        // Between 1 and 10000 items are allowed; only their type is checked.
        if (!input.is_array() || input.empty() || input.size() > 10000) return fail(tci());
        for (const Json& item : input) {
            if (!item.is_object()) return fail(tci());
        }
    }
    // 21. Output token limit from the contract.
    VELMO_TRY(require_unsigned_in_range(body["max_output_tokens"], 1, manifest->customer_turn_output_tokens));
    // 22.
    VELMO_TRY(require_text_length(body["safety_identifier"], 1, 500));
    // 23. Metadata: texts only, repeating the invocation and the role.
    {
        const Json& metadata = body["metadata"];
        if (!metadata.is_object()) return fail(tci());
        for (const auto& item : metadata.items()) {
            if (!item.value().is_string()) return fail(tci());
        }
        // member_or_null yields null for an absent member, and null never equals the UUID text or
        // the role checked earlier, so both members must be present. Other string members are
        // allowed.
        if (!json_equal(member_or_null(metadata, "velmo_invocation_id"), turn["invocation_id"])) return fail(tci());
        VELMO_TRY_STATUS(require_string_equal(member_or_null(metadata, "velmo_role"), role));
    }
    // 24. Structured output format.
    {
        const Json& text = body["text"];
        VELMO_TRY_STATUS(require_exact_members(text, {"format"}));
        const Json& format = text["format"];
        VELMO_TRY_STATUS(require_exact_members(format, {"type", "name", "schema", "strict"}));
        VELMO_TRY_STATUS(require_string_equal(format["type"], "json_schema"));
        if (!is_bool_equal(format["strict"], true)) return fail(tci());
        if (!format["schema"].is_object()) return fail(tci());
        VELMO_TRY(require_text_length(format["name"], 1, 100));
    }
    // 25.
    const Json& tools = body["tools"];
    // The tool count is checked in both phases; each tool's form is checked only in research.
    if (!tools.is_array() || tools.size() > 32) return fail(tci());
    // 26. Phase: intake is the owner's alone and uses no tools; research
    // belongs to a run and may use the role's tools.
    const Json& phase = turn["phase"];
    if (is_string_equal(phase, "intake")) {
        // run_id is still a required member, so an intake turn must give it as null.
        if (!owner || !tools.empty() || !turn["run_id"].is_null()) return fail(tci());
    } else if (is_string_equal(phase, "research")) {
        VELMO_TRY_STATUS(require_uuid_text(turn["run_id"]));
        // Each tool is checked against the role, so a preparer turn that offers
        // commission_reviewer fails.
        for (const Json& tool : tools) VELMO_TRY_STATUS(check_tool(tool, owner));
    } else {
        return fail(tci());
    }
    return {};
}

Status check_customer_responses_turn(const Json& turn) {
    return check_customer_responses_turn(turn, process_contract_manifest_slot());
}

// The connector kind is checked before the turn, so an unsupported kind gets its code whatever the
// turn holds.
Status validate_customer_turn(std::string_view kind, const Json& turn) {
    if (!is_interactive_connector_kind(kind)) return fail(error_connector_interactive_runtime_unavailable());
    return check_customer_responses_turn(turn);
}

}  // namespace velmo

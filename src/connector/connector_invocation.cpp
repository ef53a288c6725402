/*
 * Reads a ConnectorInvocation and its AdapterRequest from JSON, checks them against the contract
 * manifest, and writes them back as JSON text. The readers accept a record either as an object
 * keyed by member name or as an array holding every member in declaration order. They report the
 * first failure as text naming the member, and a nested reader adds its own member name after the
 * inner one. validate_connector_invocation measures the serialised size first, then applies the
 * contract rules, the decoding parameters, the repair feedback limits and the idempotency match.
 * encode_connector_invocation returns the text only after that validation passes.
 */
#include "connector/connector_invocation.h"

#include "common/json_writer.h"
#include "turn_types/contract_manifest.h"
#include "customer_turn/turn_checks.h"

#include <array>
#include <cmath>
#include <span>

namespace velmo {
namespace {

// A read gives either the value or a human-readable reason; the reasons name types in the words
// json_type_name returns.
template <typename T>
using Read = std::expected<T, std::string>;

// Type words for error reasons: arrays are called sequences and objects maps, and signed and
// unsigned integers share "integer".
std::string json_type_name(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::number_float: return "floating point";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer";
        default: return "value";
    }
}

std::unexpected<std::string> refuse(std::string reason) { return std::unexpected(std::move(reason)); }

std::unexpected<std::string> wrong_type(const nlohmann::json& value, std::string_view expected) {
    return refuse("invalid type: " + json_type_name(value) + ", expected " + std::string(expected));
}

Read<std::string> read_text(const nlohmann::json& value) {
    if (!value.is_string()) return wrong_type(value, "a string");
    return value.get<std::string>();
}

// Integers only: a fraction, an exponent or a negative value is refused.
// "-0" is written without fraction and exponent and is not negative: zero.
Read<std::uint64_t> read_unsigned(const nlohmann::json& value) {
    // A negative integer is reported with its value: -5 gives "invalid value: integer -5, expected
    // u64". A fraction such as 1.5 is reported by its type, as "invalid type: floating point,
    // expected u64".
    if (auto count = json_plain_unsigned(value)) return *count;
    if (value.is_number_integer()) return refuse("invalid value: integer " + std::to_string(value.get<std::int64_t>()) +
                                                 ", expected u64");
    return wrong_type(value, "u64");
}

// Any JSON number is accepted, integers included, and converted to double: 30 reads as 30.0.
Read<double> read_float(const nlohmann::json& value) {
    if (!value.is_number()) return wrong_type(value, "f64");
    return value.get<double>();
}

// Accepts any value, null included. payload and response_schema are only required to be objects
// later, by check_contract_rules.
Read<Json> read_any(const nlohmann::json& value) { return Json(value); }

Read<Json> read_map(const nlohmann::json& value) {
    if (!value.is_object()) return wrong_type(value, "a map");
    return Json(value);
}

// Null means no feedback, which is also how an absent member reads. An array must hold only
// strings, and the first non-string fails the whole list.
Read<std::optional<std::vector<std::string>>> read_feedback(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<std::vector<std::string>>();
    if (!value.is_array()) return wrong_type(value, "a sequence");
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string()) return wrong_type(item, "a string");
        items.push_back(item.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(items));
}

Read<std::optional<std::string>> read_optional_text(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<std::string>();
    auto text = read_text(value);
    if (!text) return std::unexpected(std::move(text).error());
    return std::optional<std::string>(std::move(*text));
}

// Reads one member into its slot; the reason names the member.
template <typename T, typename Reader>
bool read_into(std::optional<T>& slot, const nlohmann::json& value, std::string_view name, Reader reader,
               std::string& reason) {
    // On failure the slot stays empty and the member name is appended. A negative
    // max_output_tokens inside task ends as "invalid value: integer -5, expected u64 (in
    // `max_output_tokens`) (in `task`)".
    auto read = reader(value);
    if (!read) {
        reason = std::move(read).error() + " (in `" + std::string(name) + "`)";
        return false;
    }
    slot.emplace(std::move(*read));
    return true;
}

// The member values of a record in declaration order, from the object form
// (by name, any order; optional members may be absent) or the array form
// (exactly every member, in order).
template <std::size_t N>
Read<std::array<const nlohmann::json*, N>> record_members(const nlohmann::json& value, std::string_view record,
                                                           const std::array<std::string_view, N>& names,
                                                           const std::array<bool, N>& optional,
                                                           const RepeatedMemberLookup& repeated) {
    // Absent optional members point at this static null. Every returned pointer is therefore
    // non-null, and readers see an absent member exactly as an explicit null.
    static const nlohmann::json null_member = nullptr;
    std::array<const nlohmann::json*, N> members{};
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::size_t index = N;
            for (std::size_t i = 0; i < N; ++i) {
                if (names[i] == it.key()) index = i;
            }
            // An unknown key fails at once and lists every accepted name: for names a and b the
            // text ends "expected one of `a`, `b`".
            if (index == N) {
                std::string expected;
                for (std::size_t i = 0; i < N; ++i) expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
                return refuse("unknown field `" + it.key() + "`, expected one of " + expected);
            }
            members[index] = &it.value();
        }
        // Duplicates are checked after unknown names, so an object with both kinds of fault
        // reports the unknown field. A parsed object keeps one value per key, so repetitions are
        // found only through the lookup.
        if (const std::string* name = repeated.in(value)) return refuse("duplicate field `" + *name + "`");
        // Missing members are checked in declaration order, so the first missing required name is
        // the one reported.
        for (std::size_t i = 0; i < N; ++i) {
            if (members[i] != nullptr) continue;
            if (!optional[i]) return refuse("missing field `" + std::string(names[i]) + "`");
            members[i] = &null_member;
        }
        return members;
    }
    // The array form has no optional members. All N elements must be present, and null is the way
    // to leave an optional member empty.
    if (value.is_array()) {
        if (value.size() < N) {
            return refuse("invalid length " + std::to_string(value.size()) + ", expected struct " +
                          std::string(record) + " with " + std::to_string(N) + " elements");
        }
        if (value.size() > N) {
            return refuse("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
        }
        for (std::size_t i = 0; i < N; ++i) members[i] = &value[i];
        return members;
    }
    // Any other type fails with its type named, for example "invalid type: string, expected struct
    // AdapterRequest" for a string in place of the task.
    return wrong_type(value, "struct " + std::string(record));
}

// Objects inside JSON values come out sorted by key, whatever order they
// arrived in.
Json sorted_copy(const Json& value) {
    Json copy = value;
    sort_json_members(copy);
    return copy;
}

// Rebuilds the invocation as JSON under the same member names the readers accept. The three free
// JSON values are sorted, and an absent feedback list or provider key is written as null.
Json invocation_value(const ConnectorInvocation& invocation) {
    const AdapterRequest& task = invocation.task;
    Json feedback = nullptr;
    if (task.repair_feedback) {
        feedback = Json::array();
        for (const auto& item : *task.repair_feedback) feedback.push_back(item);
    }
    Json task_value = Json::object();
    task_value["system_contract"] = task.system_contract;
    task_value["payload"] = sorted_copy(task.payload);
    task_value["response_schema_name"] = task.response_schema_name;
    task_value["response_schema"] = sorted_copy(task.response_schema);
    task_value["max_output_tokens"] = task.max_output_tokens;
    task_value["timeout_seconds"] = task.timeout_seconds;
    task_value["decoding_parameters"] = sorted_copy(task.decoding_parameters);
    task_value["repair_feedback"] = std::move(feedback);
    task_value["idempotency_key"] = task.idempotency_key;

    Json value = Json::object();
    value["task"] = std::move(task_value);
    value["requiredModelRevision"] = invocation.requiredModelRevision;
    value["providerIdempotencyKey"] =
        invocation.providerIdempotencyKey ? Json(*invocation.providerIdempotencyKey) : Json(nullptr);
    value["timeoutSeconds"] = invocation.timeoutSeconds;
    value["maxOutputTokens"] = invocation.maxOutputTokens;
    value["protocolVersion"] = invocation.protocolVersion;
    value["safetyIdentifier"] = invocation.safetyIdentifier;
    return value;
}

// Accepts lower case only, so a safety identifier in upper-case hex fails.
bool is_lower_hex_text(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// True only for a string member equal to text; a missing member or a member of another type gives
// false.
bool is_string_member(const Json& object, std::string_view name, std::string_view text) {
    const auto found = object.find(std::string(name));
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

// The limits of the contract's step list, in their order.
Status check_contract_rules(const ConnectorInvocation& invocation, const ContractManifest& manifest) {
    // Every rule folds into one result and one error code, so a failure does not say which rule
    // broke. The token limit must agree in both places and lie in 1 to 100,000. The invocation's
    // timeout must lie in (0, 600]. The idempotency key is measured in bytes, from 8 to 200, while
    // the two texts are measured in characters. The response schema name may be empty.
    const AdapterRequest& task = invocation.task;
    const bool holds =
        is_catalogued_model(invocation.requiredModelRevision) &&
        (invocation.protocolVersion == "v2" || invocation.protocolVersion == "v3") &&
        task.max_output_tokens == invocation.maxOutputTokens &&
        // One ulp at 1.0: from 2 s upwards the two limits must be identical.
        std::fabs(task.timeout_seconds - invocation.timeoutSeconds) <= 0x1p-52 &&
        task.max_output_tokens >= 1 && task.max_output_tokens <= 100'000 &&
        invocation.timeoutSeconds > 0 && invocation.timeoutSeconds <= 600 &&
        !task.system_contract.empty() &&
        character_count(task.system_contract) <= manifest.system_contract_max_length &&
        character_count(task.response_schema_name) <= 100 &&
        task.idempotency_key.size() >= 8 && task.idempotency_key.size() <= 200 &&
        task.payload.is_object() && task.response_schema.is_object() &&
        is_lower_hex_text(invocation.safetyIdentifier, 64);
    if (!holds) return fail(error_connector_task_contract_invalid());
    return {};
}

// tools must be "disabled" under every protocol. v3 needs exactly three members: tools,
// prompt_cache_mode set to "disabled", and reasoning_effort set to low, medium or high. Any fourth
// member gives decoding_parameters_unsupported.
Status check_decoding_parameters(const ConnectorInvocation& invocation) {
    const Json& parameters = invocation.task.decoding_parameters;
    if (!is_string_member(parameters, "tools", "disabled")) return fail(error_connector_tools_not_disabled());
    // Under v2 a reasoning_effort or prompt_cache_mode still reaches build_chat_completions_body.
    // That function checks the effort itself and ignores any cache mode other than "disabled".
    if (invocation.protocolVersion != "v3") return {};
    if (parameters.size() != 3 || !parameters.contains("reasoning_effort") || !parameters.contains("tools") ||
        !parameters.contains("prompt_cache_mode")) {
        return fail(error_connector_decoding_parameters_unsupported());
    }
    if (!is_string_member(parameters, "prompt_cache_mode", "disabled")) {
        return fail(error_connector_prompt_cache_mode_unsupported());
    }
    if (!is_string_member(parameters, "reasoning_effort", "low") &&
        !is_string_member(parameters, "reasoning_effort", "medium") &&
        !is_string_member(parameters, "reasoning_effort", "high")) {
        return fail(error_connector_reasoning_effort_unsupported());
    }
    return {};
}

}  // namespace

// Only repair_feedback may be absent. Members are read in declaration order, and the && chain
// stops at the first failure, so only that member's reason is returned.
std::expected<AdapterRequest, std::string> AdapterRequest::from_argument(const nlohmann::json& value,
                                                                         const RepeatedMemberLookup& repeated) {
    static constexpr std::array<std::string_view, 9> names = {
        "system_contract", "payload", "response_schema_name", "response_schema", "max_output_tokens",
        "timeout_seconds", "decoding_parameters", "repair_feedback", "idempotency_key"};
    static constexpr std::array<bool, 9> optional = {false, false, false, false, false, false, false, true, false};
    auto members = record_members(value, "AdapterRequest", names, optional, repeated);
    if (!members) return std::unexpected(std::move(members).error());
    const auto& m = *members;

    std::optional<std::string> system_contract, response_schema_name, idempotency_key;
    std::optional<Json> payload, response_schema, decoding_parameters;
    std::optional<std::uint64_t> max_output_tokens;
    std::optional<double> timeout_seconds;
    // Two layers: the outer optional records that the member was read, the inner one whether it
    // was null.
    std::optional<std::optional<std::vector<std::string>>> repair_feedback;
    std::string reason;
    const bool read = read_into(system_contract, *m[0], names[0], read_text, reason) &&
                      read_into(payload, *m[1], names[1], read_any, reason) &&
                      read_into(response_schema_name, *m[2], names[2], read_text, reason) &&
                      read_into(response_schema, *m[3], names[3], read_any, reason) &&
                      read_into(max_output_tokens, *m[4], names[4], read_unsigned, reason) &&
                      read_into(timeout_seconds, *m[5], names[5], read_float, reason) &&
                      read_into(decoding_parameters, *m[6], names[6], read_map, reason) &&
                      read_into(repair_feedback, *m[7], names[7], read_feedback, reason) &&
                      read_into(idempotency_key, *m[8], names[8], read_text, reason);
    if (!read) return std::unexpected(std::move(reason));

    AdapterRequest request;
    request.system_contract = std::move(*system_contract);
    request.payload = std::move(*payload);
    request.response_schema_name = std::move(*response_schema_name);
    request.response_schema = std::move(*response_schema);
    request.max_output_tokens = *max_output_tokens;
    request.timeout_seconds = *timeout_seconds;
    request.decoding_parameters = std::move(*decoding_parameters);
    request.repair_feedback = std::move(*repair_feedback);
    request.idempotency_key = std::move(*idempotency_key);
    return request;
}

// Only providerIdempotencyKey may be absent or null. The task is read by
// AdapterRequest::from_argument, which gets the same repeated-member lookup.
std::expected<ConnectorInvocation, std::string> ConnectorInvocation::from_argument(const nlohmann::json& value,
                                                                                   const RepeatedMemberLookup& repeated) {
    static constexpr std::array<std::string_view, 7> names = {
        "task", "requiredModelRevision", "providerIdempotencyKey", "timeoutSeconds",
        "maxOutputTokens", "protocolVersion", "safetyIdentifier"};
    static constexpr std::array<bool, 7> optional = {false, false, true, false, false, false, false};
    auto members = record_members(value, "ConnectorInvocation", names, optional, repeated);
    if (!members) return std::unexpected(std::move(members).error());
    const auto& m = *members;

    std::optional<AdapterRequest> task;
    std::optional<std::string> model, protocol, safety;
    std::optional<std::optional<std::string>> provider_key;
    std::optional<double> timeout;
    std::optional<std::uint64_t> max_tokens;
    std::string reason;
    const auto read_task = [&](const nlohmann::json& task_value) {
        return AdapterRequest::from_argument(task_value, repeated);
    };
    const bool read = read_into(task, *m[0], names[0], read_task, reason) &&
                      read_into(model, *m[1], names[1], read_text, reason) &&
                      read_into(provider_key, *m[2], names[2], read_optional_text, reason) &&
                      read_into(timeout, *m[3], names[3], read_float, reason) &&
                      read_into(max_tokens, *m[4], names[4], read_unsigned, reason) &&
                      read_into(protocol, *m[5], names[5], read_text, reason) &&
                      read_into(safety, *m[6], names[6], read_text, reason);
    if (!read) return std::unexpected(std::move(reason));

    ConnectorInvocation invocation;
    invocation.task = std::move(*task);
    invocation.requiredModelRevision = std::move(*model);
    invocation.providerIdempotencyKey = std::move(*provider_key);
    invocation.timeoutSeconds = *timeout;
    invocation.maxOutputTokens = *max_tokens;
    invocation.protocolVersion = std::move(*protocol);
    invocation.safetyIdentifier = std::move(*safety);
    return invocation;
}

// Members are written in the order the value holds them, not re-sorted; the nested free JSON was
// already sorted by invocation_value. A value the writer refuses gives the error text.
std::expected<std::string, std::string> connector_invocation_to_json(const ConnectorInvocation& invocation) {
    auto text = write_json(invocation_value(invocation),
                           JsonWriteOptions{JsonMemberOrder::kept, JsonNonAscii::raw, JsonLayout::compact,
                                            JsonFaults::refuse});
    if (!text) return std::unexpected(std::string("the invocation holds a value no JSON text can carry"));
    return std::move(*text);
}

// The item count is checked before any length, so too many items report true without measuring
// them. With a limit of 3 items, 4 short items already exceed it. Lengths are counted in
// characters.
bool repair_feedback_exceeds_limits(std::uint64_t item_limit, std::uint64_t char_limit,
                                    const std::vector<std::string>& feedback) {
    if (feedback.size() > item_limit) return true;
    for (const auto& item : feedback) {
        if (character_count(item) > char_limit) return true;
    }
    return false;
}

Status validate_connector_invocation(const ConnectorInvocation& invocation) {
    // The manifest is loaded first; a failure to load it fails validation before the invocation is
    // looked at.
    const auto manifest = VELMO_TRY(contract_manifest());
    {
        // The size is judged before any rule: an oversized invocation is
        // "too large" whatever else is wrong with it.
        const auto text = connector_invocation_to_json(invocation);
        if (!text) return fail(error_connector_task_contract_invalid());
        if (text->size() > connector_invocation_max_bytes) return fail(error_connector_task_too_large());
    }
    // The order decides which error wins: contract rules, then decoding parameters, then feedback
    // limits, then the idempotency match.
    VELMO_TRY_STATUS(check_contract_rules(invocation, *manifest));
    VELMO_TRY_STATUS(check_decoding_parameters(invocation));
    const auto& feedback = invocation.task.repair_feedback;
    if (feedback && repair_feedback_exceeds_limits(manifest->repair_feedback_items,
                                                   manifest->repair_feedback_item_chars, *feedback)) {
        return fail(error_connector_task_contract_invalid());
    }
    // An absent provider key passes here, although call_chat_completions refuses a missing one. A
    // present key must equal the task's idempotency key exactly.
    if (invocation.providerIdempotencyKey && *invocation.providerIdempotencyKey != invocation.task.idempotency_key) {
        return fail(error_connector_idempotency_mismatch());
    }
    return {};
}

// Serialises again after validation; the returned text has the same form whose size validation
// measured.
Result<std::string> encode_connector_invocation(const ConnectorInvocation& invocation) {
    VELMO_TRY_STATUS(validate_connector_invocation(invocation));
    auto text = connector_invocation_to_json(invocation);
    if (!text) return fail(error_connector_task_contract_invalid());
    return std::move(*text);
}

}  // namespace velmo

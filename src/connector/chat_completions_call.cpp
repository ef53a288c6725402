/*
 * Sends one OpenAI Chat Completions request for a connector invocation and reads the reply into a
 * ProviderReply. build_chat_completions_body turns the task into messages and a strict JSON-schema
 * response format. call_chat_completions adds the bearer and idempotency headers and sends the
 * body with a client limited to the invocation's timeout. It then checks the reported model,
 * narrows the reply through single_chat_choice and interpret_chat_choice, parses the message
 * content as a JSON object and bounds the token counts. Every failure returns an error code.
 */
#include "connector/chat_completions_call.h"

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "customer_turn/turn_checks.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cmath>

namespace velmo {
namespace {

// A reply reporting more prompt tokens than this fails with connector_invalid_input_tokens.
constexpr std::uint64_t kInputTokenLimit = 1'000'000;
// A fixed ceiling, not the invocation's own maxOutputTokens.
constexpr std::uint64_t kOutputTokenLimit = 100'000;

// Gives null for a non-object as well as for an absent member, so callers can probe any value
// without checking its type first.
const Json* find_member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

bool present_and_not_null(const Json& object, const char* name) {
    const Json* value = find_member(object, name);
    return value != nullptr && !value->is_null();
}

// Compact, sorted, non-ASCII as UTF-8: the text a user message carries.
Result<std::string> message_text(const Json& value) {
    auto text = write_json(value, JsonWriteOptions{JsonMemberOrder::sorted, JsonNonAscii::raw, JsonLayout::compact,
                                                   JsonFaults::refuse});
    if (!text) return fail(error_connector_task_contract_invalid());
    return std::move(*text);
}

Json message(std::string_view role, std::string content) {
    Json value = Json::object();
    value["role"] = role;
    value["content"] = std::move(content);
    return value;
}

std::optional<std::uint64_t> usage_count(const Json& usage, const char* name) {
    const Json* value = find_member(usage, name);
    if (value == nullptr) return std::nullopt;
    return json_unsigned_integer(*value);
}

}  // namespace

// Messages go in a fixed order: the system contract, then the payload as compact sorted JSON. Only
// when repair feedback is present, a second user message {"schema_validation_errors":[...]}
// follows. An empty feedback list still adds that message, with an empty array.
Result<Json> build_chat_completions_body(const ConnectorInvocation& invocation) {
    const AdapterRequest& task = invocation.task;
    Json messages = Json::array();
    messages.push_back(message("system", task.system_contract));
    messages.push_back(message("user", VELMO_TRY(message_text(task.payload))));
    if (task.repair_feedback) {
        Json errors = Json::array();
        for (const auto& item : *task.repair_feedback) errors.push_back(item);
        Json repair = Json::object();
        repair["schema_validation_errors"] = std::move(errors);
        messages.push_back(message("user", VELMO_TRY(message_text(repair))));
    }

    Json schema = Json::object();
    schema["name"] = task.response_schema_name;
    schema["schema"] = task.response_schema;
    schema["strict"] = true;
    Json format = Json::object();
    format["type"] = "json_schema";
    format["json_schema"] = std::move(schema);

    Json body = Json::object();
    body["model"] = invocation.requiredModelRevision;
    body["store"] = false;
    body["safety_identifier"] = invocation.safetyIdentifier;
    body["messages"] = std::move(messages);
    body["response_format"] = std::move(format);

    // reasoning_effort and temperature exclude each other. A string effort must be low, medium or
    // high and is sent as is. An absent or non-string effort sends temperature 0.0 instead.
    const Json* effort = find_member(task.decoding_parameters, "reasoning_effort");
    if (effort != nullptr && effort->is_string()) {
        const auto& text = effort->get_ref<const std::string&>();
        if (text != "low" && text != "medium" && text != "high") {
            return fail(error_connector_reasoning_effort_unsupported());
        }
        body["reasoning_effort"] = text;
    } else {
        body["temperature"] = 0.0;
    }
    // Any other cache mode, or none, leaves prompt_cache_options out of the body.
    const Json* cache_mode = find_member(task.decoding_parameters, "prompt_cache_mode");
    if (cache_mode != nullptr && cache_mode->is_string() && cache_mode->get_ref<const std::string&>() == "disabled") {
        Json options = Json::object();
        options["mode"] = "explicit";
        body["prompt_cache_options"] = std::move(options);
    }
    return body;
}

Result<Json> single_chat_choice(const Json& reply) {
    const Json* choices = find_member(reply, "choices");
    // Zero choices, several choices and a non-object choice all give the same invalid-response
    // error.
    if (choices == nullptr || !choices->is_array() || choices->size() != 1 || !(*choices)[0].is_object()) {
        return fail(error_connector_provider_response_invalid());
    }
    return (*choices)[0];
}

// finish_reason decides the result. "stop" yields the message and "length" means incomplete
// output. "tool_calls" and "function_call" mean a rejected tool action, "content_filter" means a
// refusal, and any other reason is an invalid response.
Result<Json> interpret_chat_choice(const Json& choice) {
    const Json* finish = find_member(choice, "finish_reason");
    if (finish == nullptr || !finish->is_string()) return fail(error_connector_provider_response_invalid());
    const auto& reason = finish->get_ref<const std::string&>();
    if (reason == "stop") {
        const Json* message = find_member(choice, "message");
        if (message == nullptr || !message->is_object()) return fail(error_connector_provider_response_invalid());
        // An empty refusal or an empty tool list still counts: only null
        // means "none".
        if (present_and_not_null(*message, "refusal")) return fail(error_connector_response_refused());
        if (present_and_not_null(*message, "tool_calls") || present_and_not_null(*message, "function_call")) {
            return fail(error_connector_tool_action_rejected());
        }
        return *message;
    }
    if (reason == "length") return fail(error_connector_output_incomplete());
    if (reason == "tool_calls" || reason == "function_call") return fail(error_connector_tool_action_rejected());
    if (reason == "content_filter") return fail(error_connector_response_refused());
    return fail(error_connector_provider_response_invalid());
}

Result<ProviderReply> call_chat_completions(const ConnectorInvocation& invocation, std::string_view key,
                                            const ProviderEndpoint& endpoint) {
    const Json body = VELMO_TRY(build_chat_completions_body(invocation));

    ProviderHttpRequest request;
    request.method = "POST";
    request.url = endpoint.origin + "/v1/chat/completions";
    request.headers.push_back({"Content-Type", "application/json", false});
    std::string bearer = "Bearer ";
    bearer.append(key);
    // The key is refused when the assembled header value is not allowed. The buffer is wiped
    // before it is freed so the key does not stay in memory, and the error carries no part of the
    // key.
    if (!header_value_allowed(bearer)) {
        OPENSSL_cleanse(bearer.data(), bearer.size());
        return fail(error_connector_credential_invalid());
    }
    request.headers.push_back({"Authorization", std::move(bearer), true});
    // The idempotency key is optional in the invocation but required for this call. Its header
    // value is checked the same way as the bearer value.
    if (!invocation.providerIdempotencyKey) return fail(error_connector_idempotency_missing());
    if (!header_value_allowed(*invocation.providerIdempotencyKey)) return fail(error_connector_idempotency_invalid());
    request.headers.push_back({"idempotency-key", *invocation.providerIdempotencyKey, false});
    request.body = write_json_sorted(body);

    // The checks keep the limit in 0 < t <= 600; anything else cannot be a
    // client's time limit.
    const double seconds = invocation.timeoutSeconds;
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) return fail(error_connector_transport_unavailable());
    // For example, 30.5 s becomes 30,500,000,000 ns. The 1e9 s ceiling keeps the count at or below
    // 1e18 ns, inside a signed 64-bit range.
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    ProviderHttpClient client = VELMO_TRY(ProviderHttpClient::build(limit, endpoint));

    // Status codes are judged by classify_provider_status. Only a body that came back reaches the
    // JSON parse, where a repeated member keeps its last value.
    const std::string reply_text = VELMO_TRY(read_provider_body(request, client, &classify_provider_status));
    auto reply = read_json(reply_text, JsonReadOptions{JsonDuplicateMembers::keep_last, kJsonMaxDepth});
    if (!reply) return fail(error_connector_provider_response_invalid());

    const Json* model = find_member(*reply, "model");
    if (model == nullptr || !model->is_string()) return fail(error_connector_provider_response_invalid());
    const std::string& reported = model->get_ref<const std::string&>();
    // The model is checked before the choice is read, so a reply from another revision fails with
    // wrong_model_revision even if its content is well formed.
    if (!model_revision_matches(invocation.requiredModelRevision, reported)) {
        return fail(error_connector_wrong_model_revision());
    }
    const Json choice = VELMO_TRY(single_chat_choice(*reply));
    const Json message = VELMO_TRY(interpret_chat_choice(choice));
    const Json* content_text = find_member(message, "content");
    if (content_text == nullptr || !content_text->is_string()) return fail(error_connector_provider_response_invalid());
    // The message content is itself JSON text and must parse to an object. Failing that gives
    // structured_response_invalid rather than the provider-response error.
    auto content = read_json(content_text->get_ref<const std::string&>(),
                             JsonReadOptions{JsonDuplicateMembers::keep_last, kJsonMaxDepth});
    if (!content || !content->is_object()) return fail(error_connector_structured_response_invalid());

    const Json* usage = find_member(*reply, "usage");
    if (usage == nullptr || !usage->is_object()) return fail(error_connector_provider_response_invalid());
    const auto input_tokens = usage_count(*usage, "prompt_tokens");
    if (!input_tokens) return fail(error_connector_provider_response_invalid());
    const auto output_tokens = usage_count(*usage, "completion_tokens");
    if (!output_tokens) return fail(error_connector_provider_response_invalid());
    // Both counts must be present before either limit is checked, so a missing count reports an
    // invalid response, not an exceeded limit.
    if (*input_tokens > kInputTokenLimit) return fail(error_connector_invalid_input_tokens());
    if (*output_tokens > kOutputTokenLimit) return fail(error_connector_output_token_limit_exceeded());

    ProviderReply result;
    result.content = std::move(*content);
    result.input_tokens = *input_tokens;
    result.output_tokens = *output_tokens;
    // Under v2 the reported name is stored as the served revision. Under any other protocol, which
    // validation limits to v3, it is stored as the reported identifier.
    if (invocation.protocolVersion == "v2") {
        result.served_provider_model_revision = reported;
    } else {
        result.provider_reported_model_identifier = reported;
    }
    // No cost is computed on this path, and the reply marks that with cost_known false.
    result.cost_known = false;
    return result;
}

}  // namespace velmo

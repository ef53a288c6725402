/*
 * Turns a turn into one Responses API call and checks the reply. The call_* entry points run the
 * turn's contract rules, build a POST request carrying the bearer key, the idempotency key and a
 * sorted compact JSON body, build a single-use client from timeout_seconds, and hand both to
 * send_with_requested_model. That function reads the body, parses it once and passes it to
 * check_reply, which checks shape, size, reported model and token counts in a fixed order before
 * packaging a ProviderReply. The two check_responses_reply overloads differ only in where the
 * output-token limit comes from.
 */
#include "customer_turn/responses_call.h"

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "turn_types/contract_manifest.h"
#include "customer_turn/customer_turn_contract.h"
#include "customer_turn/question_advisor_turn_contract.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cmath>
#include <functional>

namespace velmo {
namespace {

// Fixed limit on the reply's input_tokens, separate from the turn's own max_input_tokens.
constexpr std::uint64_t kInputTokenLimit = 1'000'000;

// Gives null both for a non-object and for a missing name, so callers treat the two cases alike.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// A token count as the contract reads it: an integer written without sign,
// fraction or exponent ("-0" too is refused), at most `limit`.
bool token_count_within(const Json& usage, const char* name, std::uint64_t limit, std::uint64_t& out) {
    // out is written even when the count is above the limit; only the return value says whether it
    // passed.
    if (!usage.is_object()) return false;
    const auto member = usage.find(name);
    if (member == usage.end()) return false;
    const auto count = json_digits_only_integer(*member);
    if (!count) return false;
    out = *count;
    return out <= limit;
}

// The reply checks in their order; the output-token limit comes from the
// contract manifest, fetched only once the checks before it have passed.
Result<ProviderReply> check_reply(Json document, std::string_view requested_model_identifier,
                                  const std::function<Result<std::uint64_t>()>& output_limit) {
    // The order decides the code: shape and size give turn_response_invalid, the model gives
    // wrong_model_revision, and usage gives turn_contract_invalid.
    if (!document.is_object()) return fail(error_connector_turn_response_invalid());
    const auto output = document.find("output");
    if (output == document.end() || !output->is_array()) return fail(error_connector_turn_response_invalid());
    // The length of the sorted, repaired text, counted without writing it.
    if (*json_text_size(document, JsonWriteOptions{.faults = JsonFaults::repair}) > provider_reply_cap) {
        return fail(error_connector_turn_response_invalid());
    }

    const auto model = document.find("model");
    // A missing or non-string model gives the same code as a model that model_revision_matches
    // rejects.
    if (model == document.end() || !model->is_string() ||
        !model_revision_matches(requested_model_identifier, model->get_ref<const std::string&>())) {
        return fail(error_connector_wrong_model_revision());
    }
    const auto usage = document.find("usage");
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    if (usage == document.end() || !token_count_within(*usage, "input_tokens", kInputTokenLimit, input_tokens)) {
        return fail(error_connector_turn_contract_invalid());
    }
    // The limit is fetched only after input_tokens passed, and any error it returns is passed on
    // unchanged.
    const std::uint64_t output_token_limit = VELMO_TRY(output_limit());
    if (!token_count_within(*usage, "output_tokens", output_token_limit, output_tokens)) {
        return fail(error_connector_turn_contract_invalid());
    }
    // Copied before the document is moved into the reply, because model refers into that document.
    std::string reported = model->get<std::string>();
    ProviderReply reply;
    reply.content = std::move(document);
    reply.input_tokens = input_tokens;
    reply.output_tokens = output_tokens;
    reply.provider_reported_model_identifier = std::move(reported);
    // A reply built here never carries a known cost.
    reply.cost_known = false;
    return reply;
}

// The model the reply must report is the turn's requested one.
Result<ProviderReply> send_with_requested_model(ProviderHttpRequest request, ProviderHttpClient client,
                                                const Json& turn);

}  // namespace

Result<ProviderHttpClient> build_turn_http_client(const Json& turn, const ProviderEndpoint& endpoint) {
    const Json* timeout = member(turn, "timeout_seconds");
    if (timeout == nullptr || !timeout->is_number()) return fail(error_connector_turn_contract_invalid());
    // For example 30 becomes 30,000,000,000 ns and then 30,000 ms in build, and 0.0005 becomes
    // 500,000 ns, rounded up to 1 ms.
    const double seconds = timeout->get<double>();
    // A limit that no duration can hold means no client can be built; the
    // contract keeps real turns within 0 < t <= 600.
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) return fail(error_connector_transport_unavailable());
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    return ProviderHttpClient::build(limit, endpoint);
}

Result<ProviderHttpRequest> build_responses_request(const Json& turn, std::string_view key,
                                                    const ProviderEndpoint& endpoint) {
    // The request is started on a client with the call's settings; building
    // it is also what tells whether the turn's limit is usable.
    VELMO_TRY(build_turn_http_client(turn, endpoint));

    std::string bearer = "Bearer ";
    bearer.append(key);
    // A key with a control byte would break the header line; the secret is wiped before the
    // failure return, and on success it moves into a sensitive header that the request's
    // destructor wipes.
    if (!header_value_allowed(bearer)) {
        OPENSSL_cleanse(bearer.data(), bearer.size());
        return fail(error_connector_credential_invalid());
    }
    ProviderHttpRequest request;
    request.method = "POST";
    request.url = endpoint.origin + "/v1/responses";
    request.headers.push_back({"Authorization", std::move(bearer), true});

    const Json* idempotency = member(turn, "idempotency_key");
    if (idempotency == nullptr || !idempotency->is_string()) return fail(error_connector_turn_contract_invalid());
    const auto& idempotency_text = idempotency->get_ref<const std::string&>();
    // The idempotency key travels as a header value, so it is held to the same byte rule.
    if (!header_value_allowed(idempotency_text)) return fail(error_connector_idempotency_invalid());
    request.headers.push_back({"idempotency-key", idempotency_text, false});

    const Json* body = member(turn, "body");
    if (body == nullptr) return fail(error_connector_request_invalid());
    // Member order is sorted and faults are refused, so a body that cannot be written gives
    // request_invalid rather than altered text.
    auto text = write_json(*body, JsonWriteOptions{JsonMemberOrder::sorted, JsonNonAscii::raw, JsonLayout::compact,
                                                   JsonFaults::refuse});
    if (!text) return fail(error_connector_request_invalid());
    request.headers.push_back({"Content-Type", "application/json", false});
    request.body = std::move(*text);
    return request;
}

Result<ProviderHttpRequest> build_customer_turn_request(const Json& turn, std::string_view key,
                                                        const ProviderEndpoint& endpoint) {
    VELMO_TRY_STATUS(check_customer_responses_turn(turn));
    return build_responses_request(turn, key, endpoint);
}

Result<ProviderHttpClient> build_customer_turn_client(const Json& turn, const ProviderEndpoint& endpoint) {
    VELMO_TRY_STATUS(check_customer_responses_turn(turn));
    return build_turn_http_client(turn, endpoint);
}

// The advisor rules accept either interactive kind, but this call is bound to "openai_api" alone.
Result<ProviderHttpRequest> build_question_advisor_request(const Json& turn, std::string_view key,
                                                           const ProviderEndpoint& endpoint) {
    VELMO_TRY_STATUS(check_question_advisor_turn(turn));
    const Json* kind = member(turn, "connector_kind");
    if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != "openai_api") {
        return fail(error_connector_advisor_binding_invalid());
    }
    return build_responses_request(turn, key, endpoint);
}

Result<ProviderReply> send_provider_request(ProviderHttpRequest request, ProviderHttpClient client,
                                            std::string_view requested_model_identifier) {
    // classify_provider_status as the refuse rule ends the call on any non-2xx status before the
    // body is read.
    std::string body = VELMO_TRY(read_provider_body(request, client, &classify_provider_status));
    // Parsed once, after the whole body has arrived.
    auto document = read_json(body, JsonReadOptions{JsonDuplicateMembers::keep_last, kJsonMaxDepth});
    // Unparseable text gives provider_response_invalid, while a parsed reply of the wrong shape
    // gives turn_response_invalid in check_reply.
    if (!document) return fail(error_connector_provider_response_invalid());
    return check_responses_reply(std::move(*document), requested_model_identifier);
}

Result<ProviderReply> check_responses_reply(Json document, std::string_view requested_model_identifier) {
    // The process manifest is read only when a reply reaches the output-token check.
    return check_reply(std::move(document), requested_model_identifier, []() -> Result<std::uint64_t> {
        auto manifest = contract_manifest();
        if (!manifest) return fail(manifest.error());
        return (*manifest)->customer_turn_output_tokens;
    });
}

Result<ProviderReply> check_responses_reply(Json document, std::string_view requested_model_identifier,
                                            std::uint64_t output_token_limit) {
    // The caller's fixed limit takes the place of the manifest.
    return check_reply(std::move(document), requested_model_identifier,
                       [output_token_limit]() -> Result<std::uint64_t> { return output_token_limit; });
}

namespace {

Result<ProviderReply> send_with_requested_model(ProviderHttpRequest request, ProviderHttpClient client,
                                                const Json& turn) {
    const Json* model = member(turn, "requested_model_identifier");
    // Missing or non-string identifiers fail here instead of reaching the transport.
    if (model == nullptr || !model->is_string()) return fail(error_connector_turn_contract_invalid());
    return send_provider_request(std::move(request), std::move(client), model->get_ref<const std::string&>());
}

}  // namespace

Result<ProviderReply> call_responses_for_customer_turn(const Json& turn, std::string_view key,
                                                       const ProviderEndpoint& endpoint) {
    // The request is built first, so a turn that fails the rules stops before any client exists;
    // the customer rules run once in each builder.
    ProviderHttpRequest request = VELMO_TRY(build_customer_turn_request(turn, key, endpoint));
    ProviderHttpClient client = VELMO_TRY(build_customer_turn_client(turn, endpoint));
    return send_with_requested_model(std::move(request), std::move(client), turn);
}

Result<ProviderReply> call_responses_for_question_advisor_turn(const Json& turn, std::string_view key,
                                                               const ProviderEndpoint& endpoint) {
    ProviderHttpRequest request = VELMO_TRY(build_question_advisor_request(turn, key, endpoint));
    // The advisor rules have already run in the request builder, so the client is built from the
    // timeout alone.
    ProviderHttpClient client = VELMO_TRY(build_turn_http_client(turn, endpoint));
    return send_with_requested_model(std::move(request), std::move(client), turn);
}

}  // namespace velmo

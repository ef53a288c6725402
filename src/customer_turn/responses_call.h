#pragma once
// One model turn against the provider's Responses endpoint with the
// customer's own key: the client and request built from the turn, the single
// POST, the status rule, the 2 MiB cap, and the reply document checked into a
// ProviderReply. Nothing is written to disk and nothing is kept between calls.

#include "common/error_code.h"
#include "common/json_value.h"
#include "turn_types/provider_reply.h"
#include "customer_turn/provider_http.h"

#include <cstdint>
#include <string_view>

namespace velmo {

// A client whose one total time limit is the turn's timeout_seconds;
// "connector_turn_contract_invalid" when that is not a JSON number.
Result<ProviderHttpClient> build_turn_http_client(const Json& turn, const ProviderEndpoint& endpoint = {});

// POST <origin>/v1/responses with the key as a bearer token (marked
// sensitive), the turn's idempotency key, and the turn's body as compact JSON
// with members sorted at every depth.
Result<ProviderHttpRequest> build_responses_request(const Json& turn, std::string_view key,
                                                    const ProviderEndpoint& endpoint = {});

Result<ProviderHttpRequest> build_customer_turn_request(const Json& turn, std::string_view key,
                                                        const ProviderEndpoint& endpoint = {});
Result<ProviderHttpClient> build_customer_turn_client(const Json& turn, const ProviderEndpoint& endpoint = {});
// Also requires the turn's connector_kind to be "openai_api"
// ("connector_advisor_binding_invalid").
Result<ProviderHttpRequest> build_question_advisor_request(const Json& turn, std::string_view key,
                                                           const ProviderEndpoint& endpoint = {});

// Sends the request with the client (both used up), classifies the status,
// reads the capped body and checks the reply. Blocks for at most the
// client's time limit; run it off the asynchronous workers.
Result<ProviderReply> send_provider_request(ProviderHttpRequest request, ProviderHttpClient client,
                                            std::string_view requested_model_identifier);

// The reply document (consumed; it becomes the reply's content) checked
// against the requested model and the contract's token limits.
Result<ProviderReply> check_responses_reply(Json document, std::string_view requested_model_identifier);
// The same with the output-token limit given rather than drawn from the
// contract manifest.
Result<ProviderReply> check_responses_reply(Json document, std::string_view requested_model_identifier,
                                            std::uint64_t output_token_limit);

// The provider leg of an "openai_api" invocation, after the key was read: the
// family's turn check, request, client, the requested model, and the call.
Result<ProviderReply> call_responses_for_customer_turn(const Json& turn, std::string_view key,
                                                       const ProviderEndpoint& endpoint = {});
Result<ProviderReply> call_responses_for_question_advisor_turn(const Json& turn, std::string_view key,
                                                               const ProviderEndpoint& endpoint = {});

}  // namespace velmo

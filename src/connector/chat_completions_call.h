#pragma once
// The OpenAI path of a connector invocation: one Chat Completions request
// built from a checked invocation, sent once with the customer's key, and its
// single choice read into a ProviderReply. No retry, no streaming, nothing
// kept after the call.

#include "common/error_code.h"
#include "common/json_value.h"
#include "connector/connector_invocation.h"
#include "turn_types/provider_reply.h"
#include "customer_turn/provider_http.h"

#include <string_view>

namespace velmo {

// The request body (members sorted when written): model, store false,
// safety_identifier, the messages, the strict JSON-schema response format,
// and reasoning_effort or temperature 0.0, and prompt_cache_options when the
// decoding parameters disable prompt caching.
Result<Json> build_chat_completions_body(const ConnectorInvocation& invocation);

// The only element of the reply's choices, which must be an object.
Result<Json> single_chat_choice(const Json& reply);

// The message of a choice that stopped normally with neither a refusal nor a
// tool call.
Result<Json> interpret_chat_choice(const Json& choice);

// The whole call for an invocation that passed validate_connector_invocation.
// Blocks for at most the invocation's timeoutSeconds; run it off the
// asynchronous workers.
Result<ProviderReply> call_chat_completions(const ConnectorInvocation& invocation, std::string_view key,
                                            const ProviderEndpoint& endpoint = {});

}  // namespace velmo

#pragma once
// invoke_connector: one ConnectorInvocation run through the connector the
// page names, as one Chat Completions call with the stored OpenAI key or one
// sidecar "run". An exclusive operation of the run gate; no journal: a
// repeated command makes a new call. A tool action asked for by the model is
// refused and leaves a security alarm record.

#include "common/error_code.h"
#include "connector/connector_invocation.h"
#include "turn_types/provider_reply.h"
#include "customer_turn/provider_http.h"
#include "shell/command_result.h"

#include <asio/awaitable.hpp>

#include <string>

namespace velmo {

// The "openai_api" path after the permits: the checks, the key, the call and,
// for a rejected tool action, the alarm. Blocks; run it off the workers.
Result<ProviderReply> invoke_openai_connector(const ConnectorInvocation& invocation,
                                              const ProviderEndpoint& endpoint = {});

// A reply printed by a sidecar "run" passes unchanged when it claims nothing
// the subscription path cannot know (no model revision or identifier, no
// cost, no currency), stays within the token ceilings and carries an object;
// otherwise "connector_sidecar_response_invalid".
Result<ProviderReply> check_sidecar_provider_reply(ProviderReply reply);

// The command; the reply is the ProviderReply with its eight members in their
// fixed order.
asio::awaitable<Result<shell::JsonRecord>> invoke_connector(std::string kind, ConnectorInvocation invocation);

}  // namespace velmo

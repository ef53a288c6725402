#pragma once
// The capability check of an execution session: proves once that the
// customer's model access serves the requested model (the provider's Models
// endpoint for "openai_api", the sidecar's "capability" run for
// "codex_subscription") and stores a capability receipt of that proof, which
// is also the reply.

#include "common/error_code.h"
#include "common/json_value.h"
#include "customer_turn/provider_http.h"

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace velmo {

// <origin>/v1/models/<identifier>, the identifier as exactly one path
// segment ("/", "\" and "%" percent-encoded with everything a path does not
// allow); "connector_model_not_reviewed" for a model outside the catalogue.
Result<std::string> openai_model_url(std::string_view model_identifier, const ProviderEndpoint& endpoint = {});

// The same URL for any identifier, without the catalogue check.
std::string models_url_with_segment(std::string_view model_identifier, const ProviderEndpoint& endpoint = {});

// The "openai_api" probe after the kind-and-model checks: key, Models
// request (15 s for the whole exchange), the reply's "id", and the unsaved
// receipt. Blocks; run it off the asynchronous workers.
Result<Json> probe_openai_capability(std::string_view requested_model_identifier, std::string_view model_assurance,
                                     const ProviderEndpoint& endpoint = {});

// The command. The assurance is compared with the catalogue before any
// permit is taken.
asio::awaitable<Result<Json>> connector_capability_check(std::string kind, std::string requested_model_identifier,
                                                         std::string model_assurance);

}  // namespace velmo

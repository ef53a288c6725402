#pragma once
// The preflight of an execution session: is the requested model one the
// contract reviews, and can the named connector run on this computer now (a
// stored OpenAI key; or a Codex runtime that is clean, bound to no other
// model and signed in)? No provider is called and nothing is written.

#include "common/error_code.h"
#include "common/secret_bytes.h"

#include <asio/awaitable.hpp>

#include <string>

namespace velmo {

// The stored OpenAI key exactly as stored; "connector_credential_missing"
// when none is stored or it is blank, or the credential store's own code.
// Blocks on the credential store.
Result<SecretText> read_stored_openai_key();

// The checks without the permit; the caller holds both run permits. The
// model is judged before the kind, so an unknown model is reported even for
// an unknown kind.
asio::awaitable<Status> check_connector_kind_and_model(std::string kind, std::string requested_model_identifier);

// The command: both run permits, the checks, the permits given back; null or
// the code of the first failing check.
asio::awaitable<Status> connector_preflight(std::string kind, std::string requested_model_identifier);

}  // namespace velmo

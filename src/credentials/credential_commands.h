#pragma once
// The page's credential and device commands in the form the command table
// takes them: owned argument texts in, reply values out. Each only adapts
// the types of the body in credential_store.h, device_identity.h or
// task_envelope.h.

#include "common/error_code.h"
#include "common/json_value.h"
#include "common/secret_bytes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmo::credentials::ipc {

// Stored values stay in wiping buffers up to the reply text.
Result<std::optional<SecretText>> credential_get(const std::string& name);
Status credential_set(const std::string& name, const SecretText& value);
Status credential_delete(const std::string& name);
// {encryption_public_key_b64, signing_public_key_b64}
Result<Json> device_public_keys(const std::string& scope, bool create_if_missing);
Result<std::uint64_t> next_proof_counter(const std::string& scope);
Result<std::string> sign_with_device_key(const std::string& payload_b64, const std::string& scope);
Status delete_device_credentials(const std::string& scope);
Result<std::string> open_task_envelope(const std::string& ciphertext_b64, const std::string& scope);

}  // namespace velmo::credentials::ipc

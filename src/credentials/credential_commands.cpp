/*
 * Adapts the page's credential and device commands to the command table. Each call is forwarded to
 * the function of the same name in the credentials namespace, changing only the argument and reply
 * types.
 */
#include "credentials/credential_commands.h"

#include "credentials/credential_store.h"
#include "credentials/device_identity.h"
#include "credentials/task_envelope.h"

namespace velmo::credentials::ipc {

Result<std::optional<SecretText>> credential_get(const std::string& name) { return credentials::credential_get(name); }

// The stored value reaches the store as a view of the SecretText.
Status credential_set(const std::string& name, const SecretText& value) {
    return credentials::credential_set(name, value.view());
}

Status credential_delete(const std::string& name) { return credentials::credential_delete(name); }

// Any failure from the underlying call returns at once; on success the two key texts are moved
// into a JSON object under fixed member names.
Result<Json> device_public_keys(const std::string& scope, bool create_if_missing) {
    auto keys = VELMO_TRY(credentials::device_public_keys(scope, create_if_missing));
    Json reply = Json::object();
    reply["encryption_public_key_b64"] = std::move(keys.encryption_public_key_b64);
    reply["signing_public_key_b64"] = std::move(keys.signing_public_key_b64);
    return reply;
}

Result<std::uint64_t> next_proof_counter(const std::string& scope) { return credentials::next_proof_counter(scope); }

Result<std::string> sign_with_device_key(const std::string& payload_b64, const std::string& scope) {
    return credentials::sign_with_device_key(payload_b64, scope);
}

Status delete_device_credentials(const std::string& scope) { return credentials::delete_device_credentials(scope); }

Result<std::string> open_task_envelope(const std::string& ciphertext_b64, const std::string& scope) {
    return credentials::open_task_envelope(ciphertext_b64, scope);
}

}  // namespace velmo::credentials::ipc

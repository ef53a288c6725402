/*
 * Keeps each device scope's private keys and proof counter in one keyring entry. A scope is
 * checked and turned into an entry name, and the entry's JSON text is parsed with read_flat_record
 * and decoded into two 32-byte keys. Writes go back as hand-built JSON in a wiping buffer. Each
 * public command takes the credential store lock and passes it to load_device_credentials and
 * store_device_credentials, so each read-modify-write of a bundle happens under one lock.
 * device_public_keys creates the bundle on first use and clears the legacy entries, while
 * next_proof_counter and sign_with_device_key need a bundle that already exists.
 */
#include "credentials/device_identity.h"

#include "common/base64.h"
#include "credentials/device_crypto.h"
#include "platform/os_random.h"
#include "credentials/record_json.h"

#include <array>

namespace velmo::credentials {
namespace {

// Views the first 32 bytes as a fixed-size span without checking the size. Callers pass keys that
// check_device_credentials has decoded to exactly 32 bytes, or fresh SecretBytes(32) keys.
std::span<const std::uint8_t, 32> key32(const SecretBytes& key) { return std::span<const std::uint8_t, 32>(key.data(), 32); }

// The base64 of a 32-byte key is 44 characters. The ordinary std::string that base64_encode
// returns is wiped once the SecretText has been built from it.
SecretText encode_key(std::span<const std::uint8_t> key) {
    std::string text = base64_encode(key);
    SecretText secret(text);
    wipe(text);
    return secret;
}

// Turns the absent case of load_device_credentials into device_credentials_missing, and passes a
// load error through unchanged. It serves the commands that cannot create a bundle.
Result<LoadedDeviceCredentials> require_bundle(Result<std::optional<LoadedDeviceCredentials>> loaded) {
    if (!loaded) return fail(std::move(loaded).error());
    if (!*loaded) return fail(error_device_credentials_missing());
    return std::move(**loaded);
}

}  // namespace

// Accepts exactly 64 characters from 0-9 and a-f, so upper-case hex such as 'A', or a 63-character
// string, is refused.
bool is_device_scope(std::string_view scope) noexcept {
    if (scope.size() != 64) return false;
    for (char c : scope) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Result<std::string> device_credentials_entry(std::string_view scope) {
    // A valid scope gives a 74-character name: 10 characters of prefix plus 64.
    if (!is_device_scope(scope)) return fail(error_device_scope_invalid());
    return std::string(kDeviceEntryPrefix) + std::string(scope);
}

Result<SecretBytes> decode_device_key(std::string_view text) {
    auto decoded = base64_decode(text);
    if (!decoded) return fail(error_stored_device_key_invalid());
    SecretBytes key(decoded->begin(), decoded->end());
    // The decoded buffer is wiped before the length check, so a key of the wrong size is wiped too
    // when it is rejected.
    wipe(*decoded);
    if (key.size() != 32) return fail(error_stored_device_key_invalid());
    return key;
}

Result<DeviceKeys> check_device_credentials(const DeviceCredentialBundle& bundle) {
    // Any other schema text counts as a damaged key. Both keys must then decode to exactly 32
    // bytes, which key32 relies on later.
    if (bundle.schema_version != kDeviceCredentialsSchema) return fail(error_stored_device_key_invalid());
    DeviceKeys keys;
    keys.signing = VELMO_TRY(decode_device_key(bundle.signing_private_key_b64.view()));
    keys.encryption = VELMO_TRY(decode_device_key(bundle.encryption_private_key_b64.view()));
    return keys;
}

SecretText write_device_bundle_text(const DeviceCredentialBundle& bundle) {
    // Written by hand into a wiping buffer: the text carries both private keys.
    // The members hold no character that JSON escapes once the bundle passed
    // its checks (a fixed schema text and base64).
    SecretBytes text;
    auto put = [&text](std::string_view s) { text.insert(text.end(), s.begin(), s.end()); };
    put(R"({"schema_version":")");
    put(bundle.schema_version);
    put(R"(","signing_private_key_b64":")");
    put(bundle.signing_private_key_b64.view());
    put(R"(","encryption_private_key_b64":")");
    put(bundle.encryption_private_key_b64.view());
    put(R"(","proof_counter":)");
    // The counter is written as a bare decimal number, which the reader takes back as an unsigned
    // integer up to UINT64_MAX.
    put(std::to_string(bundle.proof_counter));
    put("}");
    return SecretText(std::move(text));
}

Result<LoadedDeviceCredentials> read_device_bundle_text(std::string_view text) {
    if (text.empty() || text.size() > kDeviceBundleMaxBytes) return fail(error_stored_device_key_invalid());
    auto members = read_flat_record(text);
    // Exactly four members are required. Because the reader refuses duplicate names, four members
    // carrying the four names below leave no room for any other member.
    if (!members || members->size() != 4) return fail(error_stored_device_key_invalid());
    const RecordMember* schema = find_member(*members, "schema_version");
    const RecordMember* signing = find_member(*members, "signing_private_key_b64");
    const RecordMember* encryption = find_member(*members, "encryption_private_key_b64");
    const RecordMember* counter = find_member(*members, "proof_counter");
    // Types count too: the three texts must be JSON strings and proof_counter must be a number.
    if (!schema || !signing || !encryption || !counter || !schema->is_string || !signing->is_string ||
        !encryption->is_string || counter->is_string) {
        return fail(error_stored_device_key_invalid());
    }
    LoadedDeviceCredentials loaded;
    loaded.bundle.schema_version.assign(text_view(schema->text));
    loaded.bundle.signing_private_key_b64 = SecretText(text_view(signing->text));
    loaded.bundle.encryption_private_key_b64 = SecretText(text_view(encryption->text));
    loaded.bundle.proof_counter = counter->number;
    loaded.keys = VELMO_TRY(check_device_credentials(loaded.bundle));
    return loaded;
}

Result<std::optional<LoadedDeviceCredentials>> load_device_credentials(const CredentialStoreLock& lock,
                                                                       std::string_view scope) {
    const std::string entry_name = VELMO_TRY(device_credentials_entry(scope));
    auto entry = VELMO_TRY(open_keyring_entry(entry_name));
    auto text = VELMO_TRY(entry.read_text(lock));
    // No stored text means no bundle, which is not an error. A text that is present but malformed
    // is an error.
    if (!text) return std::optional<LoadedDeviceCredentials>{};
    auto loaded = VELMO_TRY(read_device_bundle_text(text->view()));
    return std::optional<LoadedDeviceCredentials>(std::move(loaded));
}

Status store_device_credentials(const CredentialStoreLock& lock, std::string_view scope,
                                const DeviceCredentialBundle& bundle) {
    // The bundle is checked and its size capped before anything is written, so a bundle that
    // read_device_bundle_text would refuse is never stored.
    VELMO_TRY(check_device_credentials(bundle));
    const SecretText text = write_device_bundle_text(bundle);
    if (text.size() > kDeviceBundleMaxBytes) return fail(error_stored_device_key_invalid());
    const std::string entry_name = VELMO_TRY(device_credentials_entry(scope));
    auto entry = VELMO_TRY(open_keyring_entry(entry_name));
    return entry.write_text(lock, text.view());
}

Result<DevicePublicKeys> device_public_keys(std::string_view scope, bool create_if_missing) {
    auto lock = VELMO_TRY(lock_credential_store());
    auto loaded = VELMO_TRY(load_device_credentials(lock, scope));
    DeviceKeys keys;
    if (loaded) {
        keys = std::move(loaded->keys);
    } else {
        if (!create_if_missing) return fail(error_device_credentials_missing());
        keys.signing = SecretBytes(32);
        keys.encryption = SecretBytes(32);
        // Without the system's random source no key is made at all.
        if (!platform::fill_os_random(keys.signing) || !platform::fill_os_random(keys.encryption)) {
            return fail(error_credential_store_unavailable());
        }
        DeviceCredentialBundle bundle{std::string(kDeviceCredentialsSchema), encode_key(keys.signing),
                                      encode_key(keys.encryption), 0};
        // A new bundle starts at proof_counter 0, so the first next_proof_counter call returns 1.
        VELMO_TRY_STATUS(store_device_credentials(lock, scope, bundle));
    }
    // Legacy entries are deleted on every call, whether the bundle was loaded or just created.
    // Every deletion is tried before a failure is reported.
    bool legacy_cleared = true;
    for (std::string_view legacy : kLegacyDeviceEntries) {
        if (!delete_keyring_entry(lock, legacy)) legacy_cleared = false;
    }
    if (!legacy_cleared) return fail(error_legacy_device_credential_cleanup_failed());

    auto signing_public = ed25519_public_key(key32(keys.signing));
    auto encryption_public = x25519_public_key(key32(keys.encryption));
    // A failure to derive either public key is reported as an invalid stored key.
    if (!signing_public || !encryption_public) return fail(error_stored_device_key_invalid());
    return DevicePublicKeys{base64_encode(*signing_public), base64_encode(*encryption_public)};
}

Result<std::uint64_t> next_proof_counter(std::string_view scope) {
    auto lock = VELMO_TRY(lock_credential_store());
    LoadedDeviceCredentials loaded = VELMO_TRY(require_bundle(load_device_credentials(lock, scope)));
    // At UINT64_MAX the counter is refused instead of wrapping to 0.
    if (loaded.bundle.proof_counter == UINT64_MAX) return fail(error_proof_counter_exhausted());
    loaded.bundle.proof_counter += 1;
    // Stored before it is handed out: a value is used up even if the program
    // stops before the page sees it, so no value is ever given twice.
    VELMO_TRY_STATUS(store_device_credentials(lock, scope, loaded.bundle));
    return loaded.bundle.proof_counter;
}

Result<std::string> sign_with_device_key(std::string_view payload_b64, std::string_view scope) {
    // Decoded into a buffer of exactly its size, never zero-filled first:
    // payloads run to 2 MiB.
    auto payload = base64_decode_to_string(payload_b64);
    // Payload errors are reported before the store lock is taken or any key is loaded.
    if (!payload) return fail(error_signature_payload_invalid());
    if (payload->size() > kSignaturePayloadMaxBytes) return fail(error_signature_payload_too_large());
    auto lock = VELMO_TRY(lock_credential_store());
    LoadedDeviceCredentials loaded = VELMO_TRY(require_bundle(load_device_credentials(lock, scope)));
    auto signature = ed25519_sign(key32(loaded.keys.signing), byte_span(*payload));
    if (!signature) return fail(error_stored_device_key_invalid());
    return base64_encode(*signature);
}

Status delete_device_credentials(std::string_view scope) {
    auto lock = VELMO_TRY(lock_credential_store());
    const std::string entry_name = VELMO_TRY(device_credentials_entry(scope));
    // Only the scope's bundle entry is removed here; the legacy entries are cleared by
    // device_public_keys.
    return delete_keyring_entry(lock, entry_name);
}

}  // namespace velmo::credentials

#pragma once
// Device identities: per device scope (64 lower-case hex characters, derived
// by the page) one Ed25519 signing key, one X25519 encryption key and a proof
// counter, stored together as a DeviceCredentialBundle in the text entry
// "device-v2:" + scope. Private keys never leave this subsystem.

#include "common/error_code.h"
#include "common/secret_bytes.h"
#include "credentials/credential_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::credentials {

inline constexpr std::string_view kDeviceCredentialsSchema = "velmo-device-credentials-v2";
inline constexpr std::string_view kDeviceEntryPrefix = "device-v2:";
inline constexpr std::size_t kDeviceBundleMaxBytes = 1024;
inline constexpr std::size_t kSignaturePayloadMaxBytes = 2097152;
inline constexpr std::string_view kLegacyDeviceEntries[] = {"device-ed25519", "device-x25519", "proof-counter"};

struct DeviceCredentialBundle {
    std::string schema_version;
    SecretText signing_private_key_b64;
    SecretText encryption_private_key_b64;
    std::uint64_t proof_counter = 0;
};

struct DeviceKeys {
    SecretBytes signing;      // 32-byte Ed25519 seed
    SecretBytes encryption;   // 32-byte X25519 scalar, unclamped
};

struct LoadedDeviceCredentials {
    DeviceCredentialBundle bundle;
    DeviceKeys keys;
};

struct DevicePublicKeys {
    std::string signing_public_key_b64;
    std::string encryption_public_key_b64;
};

bool is_device_scope(std::string_view scope) noexcept;
Result<std::string> device_credentials_entry(std::string_view scope);
Result<SecretBytes> decode_device_key(std::string_view text);
Result<DeviceKeys> check_device_credentials(const DeviceCredentialBundle& bundle);
// The bundle's compact JSON (members in declaration order).
SecretText write_device_bundle_text(const DeviceCredentialBundle& bundle);
// Reads and checks a stored bundle text; "stored_device_key_invalid" on any breach.
Result<LoadedDeviceCredentials> read_device_bundle_text(std::string_view text);

// Internal operations; the caller holds the store lock.
Result<std::optional<LoadedDeviceCredentials>> load_device_credentials(const CredentialStoreLock& lock,
                                                                       std::string_view scope);
Status store_device_credentials(const CredentialStoreLock& lock, std::string_view scope,
                                const DeviceCredentialBundle& bundle);

// The page's commands.
Result<DevicePublicKeys> device_public_keys(std::string_view scope, bool create_if_missing);
Result<std::uint64_t> next_proof_counter(std::string_view scope);
Result<std::string> sign_with_device_key(std::string_view payload_b64, std::string_view scope);
Status delete_device_credentials(std::string_view scope);

}  // namespace velmo::credentials

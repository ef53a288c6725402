#pragma once
// Values larger than one store entry (the page's sign-in state, up to 64 KiB)
// are cut into chunks of 2,048 bytes, each in an entry of its own, with a
// small manifest under the value's own entry name naming the slot ("a" or
// "b") that holds the chunks and the value's length and SHA-256. A write
// fills the other slot, reads it back, and only then switches the manifest,
// so readers always see the old value or the new one, whole.
// Every operation here runs with CredentialStoreLock held by the caller.

#include "credentials/credential_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::credentials {

inline constexpr std::size_t kChunkBytes = 2048;
inline constexpr std::size_t kMaxChunks = 32;
inline constexpr std::string_view kKeyringAuthSchema = "velmo-keyring-auth-v1";

struct KeyringAuthManifest {
    std::string schema_version;
    std::string slot;
    std::uint64_t chunk_count = 0;
    std::uint64_t byte_length = 0;
    std::string sha256;
};

// Compact JSON, members in the order schema_version, slot, chunk_count,
// byte_length, sha256.
std::string write_manifest_text(const KeyringAuthManifest& manifest);
// Reads the text as a manifest (exact member set, no duplicates, types, no
// trailing text) and applies every rule; nothing when any of it fails.
std::optional<KeyringAuthManifest> read_manifest_text(std::string_view text);
bool manifest_is_valid(const KeyringAuthManifest& manifest);

// E + ":slot-" + slot + ":" + two-digit index.
std::string chunk_entry_name(std::string_view entry_name, std::string_view slot, std::size_t index);

Result<std::optional<KeyringAuthManifest>> read_credential_manifest(const CredentialStoreLock& lock,
                                                                     std::string_view entry_name);
Result<SecretBytes> read_chunked_credential(const CredentialStoreLock& lock, std::string_view entry_name,
                                            const KeyringAuthManifest& manifest);
Status write_chunked_credential(const CredentialStoreLock& lock, std::string_view entry_name,
                                std::span<const std::uint8_t> value);
Status delete_credential_slot(const CredentialStoreLock& lock, std::string_view entry_name, std::string_view slot);

}  // namespace velmo::credentials

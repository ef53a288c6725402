#pragma once
// The credential store: every secret of the program lives in the desktop's
// credential store under an entry name of its own. This header is the store's
// internal interface for the rest of the program:
//  - lock_credential_store(): the one process-wide lock; hold it for the
//    whole of any operation that touches the store (parsing, signing and
//    decryption in between included);
//  - open_keyring_entry(name) and the entry operations (bytes or text values;
//    each answers value / absent / failure, a failure being
//    "credential_store_unavailable");
//  - the page's three credential commands and the two reads of the OpenAI key.
//
// Example (a 32-byte key under an entry name of your own):
//   auto lock = VELMO_TRY(lock_credential_store());
//   auto entry = VELMO_TRY(open_keyring_entry("customer-turn-journal-v1:" + id));
//   std::optional<SecretBytes> key = VELMO_TRY(entry.read_bytes(lock));

#include "common/error_code.h"
#include "common/secret_bytes.h"
#include "platform/credential_backend.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmo::credentials {

inline constexpr std::string_view kOpenAiKeyName = "openai-api-key";
inline constexpr std::string_view kOpenAiKeyEntry = "velmo.openai_api_key";
inline constexpr std::string_view kAuthNamePrefix = "supabase-auth:";
inline constexpr std::size_t kAuthSuffixMaxBytes = 200;
inline constexpr std::size_t kAuthValueMaxBytes = 65536;
inline constexpr std::size_t kOpenAiKeyMaxBytes = 512;

// The held process-wide credential store lock. Not re-entrant: while one is
// held, call only the entry operations below, never another locking
// operation. If the holder ends abnormally (an exception leaves the scope
// that holds it), the lock is poisoned and every later attempt to take it
// fails with "credential_store_unavailable" until the process ends.
class CredentialStoreLock {
public:
    CredentialStoreLock(CredentialStoreLock&& other) noexcept;
    CredentialStoreLock& operator=(CredentialStoreLock&&) = delete;
    CredentialStoreLock(const CredentialStoreLock&) = delete;
    CredentialStoreLock& operator=(const CredentialStoreLock&) = delete;
    ~CredentialStoreLock();

private:
    friend Result<CredentialStoreLock> lock_credential_store();
    explicit CredentialStoreLock(int uncaught_at_entry) noexcept;
    bool owns_ = false;
    int uncaught_at_entry_ = 0;
};

Result<CredentialStoreLock> lock_credential_store();

// One entry of service "velmo-desktop". Every operation goes to the store (no
// caching) and needs the held lock. Failures are "credential_store_unavailable".
class KeyringEntry {
public:
    const std::string& name() const noexcept { return name_; }

    Result<std::optional<SecretBytes>> read_bytes(const CredentialStoreLock&) const;
    // Text values are stored as UTF-16LE code units without terminator; an odd
    // length or broken UTF-16 reads as a store failure.
    Result<std::optional<SecretText>> read_text(const CredentialStoreLock&) const;
    Status write_bytes(const CredentialStoreLock&, std::span<const std::uint8_t> value) const;
    // The text must be valid UTF-8.
    Status write_text(const CredentialStoreLock&, std::string_view text) const;
    // True when an entry was deleted, false when there was none.
    Result<bool> remove(const CredentialStoreLock&) const;

private:
    friend Result<KeyringEntry> open_keyring_entry(std::string_view entry_name);
    explicit KeyringEntry(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// Forms an entry; "credential_store_unavailable" for a name beyond the
// store's limits (empty, longer than 513 bytes, or holding a byte 0).
Result<KeyringEntry> open_keyring_entry(std::string_view entry_name);
// Deletes an entry; an absent entry counts as deleted. The caller holds the lock.
Status delete_keyring_entry(const CredentialStoreLock& lock, std::string_view entry_name);

// The credential-name policy of the page's commands: "openai-api-key" maps to
// "velmo.openai_api_key"; "supabase-auth:" + 1-200 of [A-Za-z0-9._-] maps to
// itself; anything else is "credential_name_forbidden".
Result<std::string> credential_entry_name(std::string_view name);

// The page's commands. credential_get reads only "supabase-auth:" names.
Result<std::optional<SecretText>> credential_get(std::string_view name);
Status credential_set(std::string_view name, std::string_view value);
Status credential_delete(std::string_view name);

// Reads a text value by credential name (callers pass "openai-api-key"); takes
// the lock itself, before it looks at the name.
Result<std::optional<SecretText>> read_credential(std::string_view name);
// Success when an OpenAI key is stored and not blank; otherwise
// "connector_credential_missing" (or the store's error). The key is not returned.
Status read_openai_api_key();
// True when the text is empty or only Unicode White_Space characters; the
// paths that send the key apply this test with "connector_credential_missing".
bool is_blank_credential_text(std::string_view text) noexcept;

// UTF-8 <-> UTF-16LE for text values (exposed for the store's tests).
std::optional<SecretBytes> encode_utf16le(std::string_view utf8);
std::optional<SecretBytes> decode_utf16le(std::span<const std::uint8_t> blob);

}  // namespace velmo::credentials

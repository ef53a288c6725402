/*
 * Implements the process-wide store lock, the entry operations over the platform credential
 * backend, UTF-8 to UTF-16LE text conversion, and the page's credential commands. A command first
 * maps its name through credential_entry_name, then takes the lock, then works on entries through
 * KeyringEntry or the chunked value code. The lock is a global mutex plus a poison flag: a lock
 * released while an exception unwinds marks the store unusable for the rest of the process. The
 * OpenAI key is UTF-16LE text in one entry; sign-in values are UTF-8 bytes in chunked entries.
 */
#include "credentials/credential_store.h"

#include "common/utf8_check.h"
#include "credentials/chunked_credential.h"

#include <atomic>
#include <exception>
#include <mutex>

namespace velmo::credentials {
namespace {

// Locked in lock_credential_store and unlocked only by the destructor of the CredentialStoreLock
// that owns it.
std::mutex g_store_mutex;
// Atomic so that lock_credential_store can test it without the mutex; nothing in this file clears
// it once set.
std::atomic<bool> g_store_poisoned{false};

platform::CredentialBackend& backend() { return platform::credential_backend(); }

// The suffix alphabet of sign-in names: ASCII letters, digits, '-', '_' and '.'.
bool is_auth_suffix_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Decodes one code point from valid UTF-8 at i, advancing i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // Callers check the text with is_valid_utf8 first, so the lead byte fixes the length and the
    // continuation bytes are present.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) { ++i; return b0; }
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    // 0x7F >> len keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For "é" (C3 A9), 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// The Unicode White_Space code points, from ASCII tab through carriage return up to the
// ideographic space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// --- lock ---------------------------------------------------------------------------------------

CredentialStoreLock::CredentialStoreLock(int uncaught_at_entry) noexcept
    : owns_(true), uncaught_at_entry_(uncaught_at_entry) {}

// Moving clears owns_ in the source, so only one object unlocks the mutex; Result hands the lock
// out by move.
CredentialStoreLock::CredentialStoreLock(CredentialStoreLock&& other) noexcept
    : owns_(other.owns_), uncaught_at_entry_(other.uncaught_at_entry_) {
    other.owns_ = false;
}

CredentialStoreLock::~CredentialStoreLock() {
    if (!owns_) return;
    // Released while an exception unwinds past the holder: the operation ended
    // half-way and the store may hold a half-done change, so no one may use it
    // again in this process.
    if (std::uncaught_exceptions() > uncaught_at_entry_) g_store_poisoned.store(true);
    // The flag is set before the unlock, so a thread waiting in lock_credential_store sees the
    // poison once it gets the mutex.
    g_store_mutex.unlock();
}

Result<CredentialStoreLock> lock_credential_store() {
    // Checked before waiting, so callers fail at once when the store is already poisoned.
    if (g_store_poisoned.load()) return fail(error_credential_store_unavailable());
    g_store_mutex.lock();
    // Checked again under the mutex, because the previous holder may have poisoned the store while
    // this thread waited.
    if (g_store_poisoned.load()) {
        g_store_mutex.unlock();
        return fail(error_credential_store_unavailable());
    }
    // Records the exceptions already in flight, so the destructor counts only those thrown while
    // the lock is held.
    return CredentialStoreLock(std::uncaught_exceptions());
}

// --- text values --------------------------------------------------------------------------------

std::optional<SecretBytes> encode_utf16le(std::string_view utf8) {
    if (!is_valid_utf8(utf8)) return std::nullopt;
    SecretBytes out;
    // Each UTF-8 byte yields at most two output bytes: ASCII grows from 1 to 2, and a four-byte
    // sequence becomes a surrogate pair of 4 bytes.
    out.reserve(utf8.size() * 2);
    auto put = [&out](char16_t unit) {
        // Low byte first, for little-endian order.
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t cp = next_code_point(utf8, i);
        if (cp < 0x10000) {
            put(static_cast<char16_t>(cp));
        } else {
            // Code points above U+FFFF become a surrogate pair: for U+1F600, v = 0xF600, the high
            // unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
            const char32_t v = cp - 0x10000;
            put(static_cast<char16_t>(0xD800 + (v >> 10)));
            put(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return out;
}

std::optional<SecretBytes> decode_utf16le(std::span<const std::uint8_t> blob) {
    // An odd length cannot be whole UTF-16 code units.
    if (blob.size() % 2 != 0) return std::nullopt;
    SecretBytes out;
    // One code unit gives at most three UTF-8 bytes, so 3/2 bytes per input byte is enough; a
    // pair's four bytes give four.
    out.reserve(blob.size() * 3 / 2);
    auto unit_at = [&blob](std::size_t k) { return static_cast<char16_t>(blob[2 * k] | (blob[2 * k + 1] << 8)); };
    const std::size_t units = blob.size() / 2;
    for (std::size_t k = 0; k < units; ++k) {
        char32_t cp = unit_at(k);
        // A low surrogate is valid only right after a high one, and the branch below consumes it
        // there.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate at the end, or one followed by anything but a low surrogate, is
            // broken text.
            if (k + 1 >= units) return std::nullopt;
            const char32_t low = unit_at(k + 1);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Reverses the split in encode_utf16le: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            ++k;
        }
        append_utf8(out, cp);
    }
    return out;
}

// --- entries ------------------------------------------------------------------------------------

Result<KeyringEntry> open_keyring_entry(std::string_view entry_name) {
    // The name is checked before any store call, so an empty, oversize or NUL-holding name never
    // reaches the backend.
    if (entry_name.empty() || entry_name.size() > platform::kCredentialNameLimit ||
        entry_name.find('\0') != std::string_view::npos) {
        return fail(error_credential_store_unavailable());
    }
    return KeyringEntry(std::string(entry_name));
}

Result<std::optional<SecretBytes>> KeyringEntry::read_bytes(const CredentialStoreLock&) const {
    auto read = backend().read(name_);
    // Only a failed read is an error; an absent entry comes back as an empty optional inside the
    // success value.
    if (!read) return fail(error_credential_store_unavailable());
    return std::move(*read);
}

Result<std::optional<SecretText>> KeyringEntry::read_text(const CredentialStoreLock& lock) const {
    auto blob = VELMO_TRY(read_bytes(lock));
    if (!blob) return std::optional<SecretText>{};
    auto utf8 = decode_utf16le(*blob);
    // Stored bytes that are not whole UTF-16 read as a store failure, not as an absent value.
    if (!utf8) return fail(error_credential_store_unavailable());
    return std::optional<SecretText>(SecretText(std::move(*utf8)));
}

Status KeyringEntry::write_bytes(const CredentialStoreLock&, std::span<const std::uint8_t> value) const {
    if (!backend().write(name_, value)) return fail(error_credential_store_unavailable());
    return {};
}

Status KeyringEntry::write_text(const CredentialStoreLock& lock, std::string_view text) const {
    auto blob = encode_utf16le(text);
    // Text that is not valid UTF-8 fails here before the store is touched.
    if (!blob) return fail(error_credential_store_unavailable());
    return write_bytes(lock, *blob);
}

Result<bool> KeyringEntry::remove(const CredentialStoreLock&) const {
    auto removed = backend().remove(name_);
    if (!removed) return fail(error_credential_store_unavailable());
    // Any outcome other than deleted, such as no entry, gives false.
    return *removed == platform::DeleteOutcome::deleted;
}

Status delete_keyring_entry(const CredentialStoreLock& lock, std::string_view entry_name) {
    auto entry = VELMO_TRY(open_keyring_entry(entry_name));
    // The bool is dropped, so an entry that was not there counts as deleted.
    VELMO_TRY(entry.remove(lock));
    return {};
}

// --- names and commands -------------------------------------------------------------------------

Result<std::string> credential_entry_name(std::string_view name) {
    if (name == kOpenAiKeyName) return std::string(kOpenAiKeyEntry);
    if (name.starts_with(kAuthNamePrefix)) {
        const std::string_view suffix = name.substr(kAuthNamePrefix.size());
        // The suffix must be 1 to 200 bytes of the allowed characters: "supabase-auth:user_1" maps
        // to itself, while "supabase-auth:" and "supabase-auth:a b" are forbidden.
        bool ok = !suffix.empty() && suffix.size() <= kAuthSuffixMaxBytes;
        for (char c : suffix) ok = ok && is_auth_suffix_char(c);
        if (ok) return std::string(name);
    }
    return fail(error_credential_name_forbidden());
}

Result<std::optional<SecretText>> credential_get(std::string_view name) {
    // Checked before the name policy, so the OpenAI key name and every other name without the
    // sign-in prefix get credential_read_forbidden.
    if (!name.starts_with(kAuthNamePrefix)) return fail(error_credential_read_forbidden());
    const std::string entry_name = VELMO_TRY(credential_entry_name(name));
    auto lock = VELMO_TRY(lock_credential_store());
    auto manifest = VELMO_TRY(read_credential_manifest(lock, entry_name));
    // No manifest means no stored value: an empty reply, not an error.
    if (!manifest) return std::optional<SecretText>{};
    SecretBytes bytes = VELMO_TRY(read_chunked_credential(lock, entry_name, *manifest));
    // The chunked entries hold raw bytes, so the text rule is applied on the way out.
    if (!is_valid_utf8(bytes)) return fail(error_credential_store_invalid());
    return std::optional<SecretText>(SecretText(std::move(bytes)));
}

Status credential_set(std::string_view name, std::string_view value) {
    std::size_t limit;
    if (name.starts_with(kAuthNamePrefix)) {
        limit = kAuthValueMaxBytes;
    } else if (name == kOpenAiKeyName) {
        limit = kOpenAiKeyMaxBytes;
    } else {
        return fail(error_credential_name_forbidden());
    }
    // Empty, oversize and NUL-holding values are refused before the lock is taken; the limit is
    // 65,536 bytes for sign-in values and 512 for the OpenAI key.
    if (value.empty() || value.size() > limit || value.find('\0') != std::string_view::npos) {
        return fail(error_credential_value_invalid());
    }
    const std::string entry_name = VELMO_TRY(credential_entry_name(name));
    auto lock = VELMO_TRY(lock_credential_store());
    // Sign-in values go in chunks as their UTF-8 bytes; the OpenAI key goes to its single entry as
    // UTF-16LE text through write_text.
    if (name != kOpenAiKeyName) return write_chunked_credential(lock, entry_name, byte_span(value));
    auto entry = VELMO_TRY(open_keyring_entry(kOpenAiKeyEntry));
    return entry.write_text(lock, value);
}

Status credential_delete(std::string_view name) {
    const std::string entry_name = VELMO_TRY(credential_entry_name(name));
    auto lock = VELMO_TRY(lock_credential_store());
    if (name == kOpenAiKeyName) return delete_keyring_entry(lock, kOpenAiKeyEntry);
    // The manifest goes first: the value is gone as soon as it is, and a
    // failed chunk deletion leaves only leftovers that the next write clears.
    const bool manifest_deleted = delete_keyring_entry(lock, entry_name).has_value();
    // Both slots are cleared, since either may hold chunks. Every deletion runs even when an
    // earlier one failed, and failure is reported only after all three.
    const bool slot_a_deleted = delete_credential_slot(lock, entry_name, "a").has_value();
    const bool slot_b_deleted = delete_credential_slot(lock, entry_name, "b").has_value();
    if (!manifest_deleted || !slot_a_deleted || !slot_b_deleted) return fail(error_credential_store_unavailable());
    return {};
}

Result<std::optional<SecretText>> read_credential(std::string_view name) {
    // Takes the lock before checking the name, so even a refused name waits for the store.
    auto lock = VELMO_TRY(lock_credential_store());
    const std::string entry_name = VELMO_TRY(credential_entry_name(name));
    auto entry = VELMO_TRY(open_keyring_entry(entry_name));
    // Reads the entry as one UTF-16LE text value, the form in which credential_set stores the
    // OpenAI key.
    return entry.read_text(lock);
}

bool is_blank_credential_text(std::string_view text) noexcept {
    // Invalid UTF-8 counts as not blank; empty text counts as blank, because the loop never runs.
    if (!is_valid_utf8(text)) return false;
    for (std::size_t i = 0; i < text.size();) {
        if (!is_white_space(next_code_point(text, i))) return false;
    }
    return true;
}

Status read_openai_api_key() {
    auto key = VELMO_TRY(read_credential(kOpenAiKeyName));
    // An absent key and a blank key both give connector_credential_missing; the key text is
    // dropped when this function returns.
    if (!key || is_blank_credential_text(key->view())) return fail(error_connector_credential_missing());
    return {};
}

}  // namespace velmo::credentials

/*
 * Stores a byte value too large for one store entry as numbered chunk entries in one of two slots.
 * A JSON manifest under the value's own entry name names the slot, the length and the SHA-256.
 * write_chunked_credential reads the current manifest, clears and fills the other slot, checks it
 * through read_chunked_credential, and only then writes the new manifest and clears the old slot.
 * Readers go through read_credential_manifest and then read_chunked_credential, and both apply
 * manifest_is_valid, so length, chunk count and digest must agree. Every function takes the held
 * CredentialStoreLock.
 */
#include "credentials/chunked_credential.h"

#include "common/sha256.h"
#include "credentials/record_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velmo::credentials {
namespace {

// Ceiling division: 2048 bytes gives 1 chunk, 2049 gives (2049 + 2047) / 2048 = 2, and the
// 65,536-byte maximum gives exactly 32, which is kMaxChunks.
std::uint64_t chunks_for(std::uint64_t length) { return (length + kChunkBytes - 1) / kChunkBytes; }

// Opens the entry first, so a name the store refuses fails as an entry error before anything is
// written.
Status write_entry_bytes(const CredentialStoreLock& lock, std::string_view name, std::span<const std::uint8_t> bytes) {
    auto entry = VELMO_TRY(open_keyring_entry(name));
    return entry.write_bytes(lock, bytes);
}

}  // namespace

// Ties the fields together: chunk_count must equal chunks_for(byte_length), so a 5,000-byte value
// needs exactly 3 chunks, and the slot may only be "a" or "b".
bool manifest_is_valid(const KeyringAuthManifest& m) {
    return m.schema_version == kKeyringAuthSchema && (m.slot == "a" || m.slot == "b") && m.chunk_count >= 1 &&
           m.chunk_count <= kMaxChunks && m.byte_length >= 1 && m.byte_length <= kAuthValueMaxBytes &&
           m.chunk_count == chunks_for(m.byte_length) && is_lower_hex_sha256(m.sha256);
}

// ordered_json keeps insertion order, so the members appear as written here, and dump() with no
// indent gives compact text.
std::string write_manifest_text(const KeyringAuthManifest& m) {
    nlohmann::ordered_json j;
    j["schema_version"] = m.schema_version;
    j["slot"] = m.slot;
    j["chunk_count"] = m.chunk_count;
    j["byte_length"] = m.byte_length;
    j["sha256"] = m.sha256;
    return j.dump();
}

std::optional<KeyringAuthManifest> read_manifest_text(std::string_view text) {
    auto members = read_flat_record(text);
    // Exactly five members with all five names found means each name appears once and no other
    // member is present.
    if (!members || members->size() != 5) return std::nullopt;
    const RecordMember* schema = find_member(*members, "schema_version");
    const RecordMember* slot = find_member(*members, "slot");
    const RecordMember* count = find_member(*members, "chunk_count");
    const RecordMember* length = find_member(*members, "byte_length");
    const RecordMember* digest = find_member(*members, "sha256");
    if (!schema || !slot || !count || !length || !digest) return std::nullopt;
    // The three text members must be strings and the two counts must not be, so a count written as
    // "3" is refused.
    if (!schema->is_string || !slot->is_string || count->is_string || length->is_string || !digest->is_string) {
        return std::nullopt;
    }
    KeyringAuthManifest m{std::string(text_view(schema->text)), std::string(text_view(slot->text)), count->number,
                          length->number, std::string(text_view(digest->text))};
    // The parsed fields still pass the full rule set, so a manifest that parses but disagrees with
    // itself reads as nothing.
    if (!manifest_is_valid(m)) return std::nullopt;
    return m;
}

// The index is written as two decimal digits, so index 7 of slot "a" under "E" gives
// "E:slot-a:07"; indices here stay below kMaxChunks, 32.
std::string chunk_entry_name(std::string_view entry_name, std::string_view slot, std::size_t index) {
    std::string name(entry_name);
    name += ":slot-";
    name += slot;
    name += ':';
    name += static_cast<char>('0' + index / 10);
    name += static_cast<char>('0' + index % 10);
    return name;
}

Result<std::optional<KeyringAuthManifest>> read_credential_manifest(const CredentialStoreLock& lock,
                                                                     std::string_view entry_name) {
    auto entry = VELMO_TRY(open_keyring_entry(entry_name));
    auto bytes = VELMO_TRY(entry.read_bytes(lock));
    // An absent manifest entry means no value is stored, which is not an error; a present one that
    // does not parse is a broken value.
    if (!bytes) return std::optional<KeyringAuthManifest>{};
    auto manifest = read_manifest_text(text_view(*bytes));
    if (!manifest) return fail(error_credential_store_invalid());
    return manifest;
}

Result<SecretBytes> read_chunked_credential(const CredentialStoreLock& lock, std::string_view entry_name,
                                            const KeyringAuthManifest& manifest) {
    // Checked again here because the manifest may come from the caller, as with the read-back in
    // write_chunked_credential, rather than from the store.
    if (!manifest_is_valid(manifest)) return fail(error_credential_store_invalid());
    const std::uint64_t length = manifest.byte_length;
    SecretBytes value;
    value.reserve(length);
    for (std::size_t i = 0; i < manifest.chunk_count; ++i) {
        auto entry = VELMO_TRY(open_keyring_entry(chunk_entry_name(entry_name, manifest.slot, i)));
        // Not wrapped in VELMO_TRY: a store failure on a chunk ends below as
        // credential_store_invalid, the same as a missing chunk.
        auto chunk = entry.read_bytes(lock);
        // A chunk the manifest names must be there: absence is a broken value.
        if (!chunk || !*chunk) return fail(error_credential_store_invalid());
        // Every chunk but the last is full; for a 5,000-byte value the sizes are 2048, 2048 and
        // 5000 - 4096 = 904.
        const std::size_t expected = i + 1 == manifest.chunk_count ? length - kChunkBytes * i : kChunkBytes;
        if ((*chunk)->size() != expected) return fail(error_credential_store_invalid());
        value.insert(value.end(), (*chunk)->begin(), (*chunk)->end());
    }
    // The digest over the joined bytes catches chunks that have the right sizes but belong to
    // another write.
    if (value.size() != length || sha256_hex(value) != manifest.sha256) return fail(error_credential_store_invalid());
    return value;
}

Status delete_credential_slot(const CredentialStoreLock& lock, std::string_view entry_name, std::string_view slot) {
    bool all_deleted = true;
    // Walks all 32 possible indices rather than one manifest's count, since the slot may hold
    // chunks of an earlier, longer value; it keeps going after a failure so that as much as
    // possible is cleared.
    for (std::size_t i = 0; i < kMaxChunks; ++i) {
        if (!delete_keyring_entry(lock, chunk_entry_name(entry_name, slot, i))) all_deleted = false;
    }
    if (!all_deleted) return fail(error_credential_store_unavailable());
    return {};
}

Status write_chunked_credential(const CredentialStoreLock& lock, std::string_view entry_name,
                                std::span<const std::uint8_t> value) {
    const auto old_manifest = VELMO_TRY(read_credential_manifest(lock, entry_name));
    // With no manifest yet the slot is "a"; otherwise it is the slot the current manifest does not
    // name, so "a" and "b" alternate.
    const std::string new_slot = old_manifest && old_manifest->slot == "a" ? "b" : "a";
    // Leftovers of an interrupted or superseded write must not mix with ours.
    if (!delete_credential_slot(lock, entry_name, new_slot)) return fail(error_credential_store_unavailable());
    if (value.empty() || value.size() > kAuthValueMaxBytes) return fail(error_credential_value_invalid());

    // The schema string is copied in so that this manifest passes manifest_is_valid in the
    // read-back below.
    const KeyringAuthManifest manifest{std::string(kKeyringAuthSchema), new_slot, chunks_for(value.size()), value.size(),
                                       sha256_hex(value)};
    for (std::size_t i = 0; i < manifest.chunk_count; ++i) {
        const std::size_t offset = kChunkBytes * i;
        // The last subspan is shorter: min takes only what remains after offset.
        const auto chunk = value.subspan(offset, std::min(kChunkBytes, value.size() - offset));
        if (!write_entry_bytes(lock, chunk_entry_name(entry_name, new_slot, i), chunk)) {
            // Removes the chunks this loop already wrote; the failed index is left to the next
            // clearing of this slot.
            for (std::size_t k = 0; k < i; ++k) (void)delete_keyring_entry(lock, chunk_entry_name(entry_name, new_slot, k));
            return fail(error_credential_store_unavailable());
        }
    }

    // The slot is committed only once it reads back whole.
    auto read_back = read_chunked_credential(lock, entry_name, manifest);
    // Compares length and content with the input, so a chunk the store altered or cut short undoes
    // the whole write.
    if (!read_back || !std::equal(read_back->begin(), read_back->end(), value.begin(), value.end())) {
        (void)delete_credential_slot(lock, entry_name, new_slot);
        return fail(error_credential_store_invalid());
    }

    const std::string manifest_text = write_manifest_text(manifest);
    // Writing the manifest is the commit point: until it succeeds, readers still see the old slot.
    if (!write_entry_bytes(lock, entry_name, byte_span(manifest_text))) {
        (void)delete_credential_slot(lock, entry_name, new_slot);
        return fail(error_credential_store_unavailable());
    }

    // The new value is already committed here; if the old slot cannot be cleared, its chunks stay
    // until the next write picks that slot and clears it first.
    if (old_manifest && !delete_credential_slot(lock, entry_name, old_manifest->slot)) {
        return fail(error_credential_store_unavailable());
    }
    return {};
}

}  // namespace velmo::credentials

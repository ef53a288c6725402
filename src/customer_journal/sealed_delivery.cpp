/*
 * Seals a JSON object into a base64 text that opens again only under the same delivery identity,
 * and opens such texts. delivery_binding turns a checked identity into binding text. delivery_key
 * names a key-store entry by the SHA-256 of that text and reads the key there, or creates it.
 * Sealing and opening both use that key with the binding as associated data, so a record made for
 * one identity fails authentication under any other. A record is the three magic characters, then
 * the nonce, then the sealed bytes, all base64-encoded.
 */
#include "customer_journal/sealed_delivery.h"

#include "common/base64.h"
#include "common/sha256.h"
#include "customer_journal/credential_key_store.h"
#include "platform/os_random.h"

#include <openssl/crypto.h>

#include <array>

namespace velmo {
namespace {

constexpr std::string_view kMagic = "CD1";
constexpr std::string_view kBindingLabel = "velmo-customer-delivery-v1";

// Exactly 36 characters: "-" at 8, 13, 18 and 23, lower-case hex elsewhere.
bool is_lower_uuid_text(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    // Only lower-case hex is accepted, so the same identifier written in upper case is refused
    // rather than bound to a different key.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool is_identity(const Json& identity) {
    // Exactly these five members are allowed. connectorKind must name one of the two interactive
    // kinds, and the other four must be lower-case UUID text.
    if (!identity.is_object() || identity.size() != 5) return false;
    for (const char* name : {"connectorKind", "userId", "deviceId", "executionSessionId", "signingKeyId"})
        if (!identity.contains(name)) return false;
    const Json& kind = identity["connectorKind"];
    if (!kind.is_string() || (kind != "openai_api" && kind != "codex_subscription")) return false;
    for (const char* name : {"userId", "deviceId", "executionSessionId", "signingKeyId"})
        if (!is_lower_uuid_text(identity[name])) return false;
    return true;
}

}  // namespace

Result<std::string> delivery_binding(const Json& identity) {
    if (!is_identity(identity)) return fail(error_connector_journal_invalid());
    Json binding = Json::array();
    // A changed member changes this text, and so changes both the key entry named from it and the
    // associated data.
    binding.push_back(kBindingLabel);
    binding.push_back(identity);
    return journal_json_text(binding);
}

Result<AesGcmKey> delivery_key(KeyStoreAccess& keys, const Json& identity, bool create) {
    const std::string binding = VELMO_TRY(delivery_binding(identity));
    auto store = VELMO_TRY(keys.lock());
    const std::string entry_name = std::string(kDeliveryKeyEntryPrefix) + sha256_hex(binding);
    std::optional<KeyBytes> stored = VELMO_TRY(store->read_bytes(entry_name));
    if (!stored) {
        // Opening passes false, so only sealing ever writes a key.
        if (!create) return fail(error_connector_delivery_key_missing());
        std::vector<std::uint8_t> fresh(kAesGcmKeySize);
        if (!platform::fill_os_random(fresh)) return fail(error_credential_store_unavailable());
        KeyBytes created(std::move(fresh));
        VELMO_TRY_STATUS(store->write_bytes(entry_name, created.bytes()));
        stored = std::move(created);
    }
    // A stored entry that AesGcmKey does not accept is reported as an invalid journal and left in
    // place.
    auto key = AesGcmKey::from_bytes(stored->bytes());
    if (!key) return fail(error_connector_journal_invalid());
    return std::move(*key);
}

Result<std::string> seal_customer_delivery(KeyStoreAccess& keys, const Json& identity, const Json& value) {
    const AesGcmKey key = VELMO_TRY(delivery_key(keys, identity, true));
    const std::string binding = VELMO_TRY(delivery_binding(identity));
    // A value refused here keeps a key created above for a new identity.
    if (!value.is_object()) return fail(error_connector_journal_invalid());
    std::string text = VELMO_TRY(journal_json_text(value));
    if (text.size() > kDeliveryValueMaxBytes) return fail(error_connector_journal_invalid());

    std::array<std::uint8_t, kAesGcmNonceSize> nonce;
    if (!platform::fill_os_random(nonce)) return fail(error_connector_journal_invalid());
    // The binding goes in as associated data: it is not stored in the record, and opening must
    // supply the same bytes.
    auto sealed = key.seal(nonce, as_bytes(binding), as_bytes(text));
    // The plain text is wiped before the result is checked, so it is cleared when sealing fails
    // too.
    OPENSSL_cleanse(text.data(), text.size());
    if (!sealed) return fail(error_connector_journal_invalid());

    std::vector<std::uint8_t> record;
    record.reserve(kMagic.size() + nonce.size() + sealed->size());
    record.insert(record.end(), kMagic.begin(), kMagic.end());
    record.insert(record.end(), nonce.begin(), nonce.end());
    record.insert(record.end(), sealed->begin(), sealed->end());
    return base64_encode(record);
}

Result<Json> open_customer_delivery(KeyStoreAccess& keys, const Json& identity, std::string_view ciphertext) {
    // The key comes first: an identity that never sealed anything answers
    // "connector_delivery_key_missing" whatever the text is.
    const AesGcmKey key = VELMO_TRY(delivery_key(keys, identity, false));
    const std::string binding = VELMO_TRY(delivery_binding(identity));
    // The text is bounded before decoding. The record length is checked before the magic, which
    // ensures that the three bytes std::equal reads exist.
    if (ciphertext.size() > kDeliveryTextMaxBytes) return fail(error_connector_journal_invalid());
    auto record = base64_decode(ciphertext);
    if (!record || record->size() < kDeliveryRecordMinBytes || record->size() > kDeliveryRecordMaxBytes ||
        !std::equal(kMagic.begin(), kMagic.end(), record->begin()))
        return fail(error_connector_journal_invalid());
    const std::span<const std::uint8_t> all(*record);
    // 3 is the length of kMagic: the nonce follows it, and all remaining bytes go to open.
    auto plain = key.open(all.subspan(3, kAesGcmNonceSize), as_bytes(binding), all.subspan(3 + kAesGcmNonceSize));
    // A changed byte or a different identity's binding ends here, with a code distinct from the
    // one for a malformed record.
    if (!plain) return fail(error_connector_delivery_authentication_failed());
    auto value = journal_read_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    OPENSSL_cleanse(plain->data(), plain->size());
    // Text that authenticates but is not a JSON object is still refused.
    if (!value || !value->is_object()) return fail(error_connector_journal_invalid());
    return std::move(*value);
}

Result<std::string> seal_customer_delivery(const Json& identity, const Json& value) {
    return seal_customer_delivery(credential_key_store(), identity, value);
}

Result<Json> open_customer_delivery(const Json& identity, std::string_view ciphertext) {
    return open_customer_delivery(credential_key_store(), identity, ciphertext);
}

}  // namespace velmo

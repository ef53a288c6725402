#pragma once
// Sealed delivery records: the page keeps records of its own in local storage
// and must trust them after a restart. A record is sealed to a delivery
// identity (user, enrolled device, execution session, signing key, connector
// kind) under a key that only the credential store holds; it opens only for
// the same identity, and a changed or cut text is detected.

#include "common/error_code.h"
#include "customer_journal/aes_gcm.h"
#include "customer_journal/journal_json.h"
#include "customer_journal/journal_key_store.h"

#include <string>
#include <string_view>

namespace velmo {

inline constexpr std::size_t kDeliveryValueMaxBytes = 8388608;      // 8 MiB of JSON text
inline constexpr std::size_t kDeliveryRecordMinBytes = 31;
inline constexpr std::size_t kDeliveryRecordMaxBytes = 8388639;
inline constexpr std::size_t kDeliveryTextMaxBytes = 11184852;
inline constexpr std::string_view kDeliveryKeyEntryPrefix = "customer-delivery-v1:";

// The binding bytes of an identity: the compact JSON text of
// ["velmo-customer-delivery-v1", identity]. "connector_journal_invalid" for an
// identity that is not exactly the five members in their forms.
Result<std::string> delivery_binding(const Json& identity);
// The identity's 32 key bytes; created when absent and `create` is true.
Result<AesGcmKey> delivery_key(KeyStoreAccess& keys, const Json& identity, bool create);

// The commands' bodies, over the program's credential store.
Result<std::string> seal_customer_delivery(const Json& identity, const Json& value);
Result<Json> open_customer_delivery(const Json& identity, std::string_view ciphertext);
// The same over any key store.
Result<std::string> seal_customer_delivery(KeyStoreAccess& keys, const Json& identity, const Json& value);
Result<Json> open_customer_delivery(KeyStoreAccess& keys, const Json& identity, std::string_view ciphertext);

}  // namespace velmo

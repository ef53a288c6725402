/*
 * Wipes a KeyBytes buffer with OPENSSL_cleanse when it is destroyed and before a move overwrites
 * it.
 */
#include "customer_journal/journal_key_store.h"

#include <openssl/crypto.h>

namespace velmo {

KeyBytes::~KeyBytes() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

KeyBytes& KeyBytes::operator=(KeyBytes&& other) noexcept {
    // A self-move would otherwise wipe the very bytes it keeps.
    if (this != &other) {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

}  // namespace velmo

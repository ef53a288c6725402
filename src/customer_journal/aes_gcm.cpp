/*
 * Wraps OpenSSL's EVP interface for AES-256-GCM around a 32-byte key that is wiped when the key
 * object is destroyed. seal encrypts a whole plaintext at once and returns the ciphertext with the
 * 16-byte tag after it. begin_seal prepares a context the same way, up to the associated data, and
 * hands it to an AesGcmSealing, which is fed pieces through update_in_place and then gives the tag
 * from finish. open takes the tag off the end and decrypts the rest, and the final OpenSSL call
 * decides whether any plaintext comes back.
 */
#include "customer_journal/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace velmo {
namespace {

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// OpenSSL's EVP calls take lengths as int, so sizes above INT_MAX are refused here before the
// static_cast<int> calls below could wrap them.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::optional<AesGcmKey> AesGcmKey::from_bytes(std::span<const std::uint8_t> bytes) {
    // Only an exact 32-byte span is accepted: a 16- or 33-byte input gives an empty result, never
    // a truncated or padded key.
    if (bytes.size() != kAesGcmKeySize) return std::nullopt;
    AesGcmKey key;
    std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
    return key;
}

// OPENSSL_cleanse is used so the wipe is not dropped as a dead store; each copy made by the copy
// constructor wipes its own bytes when it goes.
AesGcmKey::~AesGcmKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::optional<std::vector<std::uint8_t>> AesGcmKey::seal(std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> associated_data,
                                                         std::span<const std::uint8_t> plaintext) const {
    if (nonce.size() != kAesGcmNonceSize || !fits_int(associated_data.size()) || !fits_int(plaintext.size()))
        return std::nullopt;
    Context context(EVP_CIPHER_CTX_new());
    if (!context) return std::nullopt;
    // The cipher is chosen first with no key or nonce, so the nonce length can be set before the
    // second init call supplies the key and nonce.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
        return std::nullopt;
    if (EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes_.data(), nonce.data()) != 1) return std::nullopt;
    int length = 0;
    if (!associated_data.empty() &&
        EVP_EncryptUpdate(context.get(), nullptr, &length, associated_data.data(), static_cast<int>(associated_data.size())) != 1)
        return std::nullopt;
    // GCM ciphertext is as long as the plaintext, so the tag fits right after it: a 100-byte
    // plaintext gives a 116-byte vector whose tag starts at offset 100.
    std::vector<std::uint8_t> out(plaintext.size() + kAesGcmTagSize);
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(context.get(), out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
            return std::nullopt;
        written = length;
    }
    if (EVP_EncryptFinal_ex(context.get(), out.data() + written, &length) != 1) return std::nullopt;
    written += length;
    // Any other total would put the tag at the wrong offset, so the result is refused instead.
    if (static_cast<std::size_t>(written) != plaintext.size()) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, out.data() + written) != 1)
        return std::nullopt;
    return out;
}

void AesGcmContextFree::operator()(evp_cipher_ctx_st* context) const { EVP_CIPHER_CTX_free(context); }

std::optional<AesGcmSealing> AesGcmKey::begin_seal(std::span<const std::uint8_t> nonce,
                                                   std::span<const std::uint8_t> associated_data) const {
    if (nonce.size() != kAesGcmNonceSize || !fits_int(associated_data.size())) return std::nullopt;
    // The sealing owns the context before the null check, so its unique_ptr frees it on every
    // early return below.
    AesGcmSealing sealing(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX* context = sealing.context_.get();
    if (!context) return std::nullopt;
    if (EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
        return std::nullopt;
    if (EVP_EncryptInit_ex(context, nullptr, nullptr, bytes_.data(), nonce.data()) != 1) return std::nullopt;
    int length = 0;
    if (!associated_data.empty() &&
        EVP_EncryptUpdate(context, nullptr, &length, associated_data.data(), static_cast<int>(associated_data.size())) != 1)
        return std::nullopt;
    // The context stops where seal would be just before its plaintext; update_in_place calls and
    // then finish must follow, in that order.
    return sealing;
}

bool AesGcmSealing::update_in_place(std::span<std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    if (!fits_int(bytes.size())) return false;
    // GCM is a stream mode: OpenSSL hands back exactly as many bytes as it
    // takes, in the same place.
    int length = 0;
    return EVP_EncryptUpdate(context_.get(), bytes.data(), &length, bytes.data(), static_cast<int>(bytes.size())) == 1 &&
           static_cast<std::size_t>(length) == bytes.size();
}

std::optional<std::array<std::uint8_t, kAesGcmTagSize>> AesGcmSealing::finish() {
    std::uint8_t rest[16];
    int length = 0;
    // The scratch buffer takes whatever the final call yields; any byte at all would have no place
    // in the caller's in-place output, so it counts as failure.
    if (EVP_EncryptFinal_ex(context_.get(), rest, &length) != 1 || length != 0) return std::nullopt;
    std::array<std::uint8_t, kAesGcmTagSize> tag;
    if (EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, tag.data()) != 1) return std::nullopt;
    return tag;
}

std::optional<std::vector<std::uint8_t>> AesGcmKey::open(std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> associated_data,
                                                         std::span<const std::uint8_t> ciphertext_and_tag) const {
    // At least 16 bytes are needed for the tag: 116 bytes give 100 of ciphertext, and exactly 16
    // give an empty plaintext.
    if (nonce.size() != kAesGcmNonceSize || ciphertext_and_tag.size() < kAesGcmTagSize ||
        !fits_int(associated_data.size()) || !fits_int(ciphertext_and_tag.size()))
        return std::nullopt;
    const std::size_t ciphertext_size = ciphertext_and_tag.size() - kAesGcmTagSize;
    Context context(EVP_CIPHER_CTX_new());
    if (!context) return std::nullopt;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
        return std::nullopt;
    if (EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes_.data(), nonce.data()) != 1) return std::nullopt;
    int length = 0;
    if (!associated_data.empty() &&
        EVP_DecryptUpdate(context.get(), nullptr, &length, associated_data.data(), static_cast<int>(associated_data.size())) != 1)
        return std::nullopt;
    std::vector<std::uint8_t> out(ciphertext_size);
    int written = 0;
    if (ciphertext_size != 0) {
        if (EVP_DecryptUpdate(context.get(), out.data(), &length, ciphertext_and_tag.data(), static_cast<int>(ciphertext_size)) != 1)
            return std::nullopt;
        written = length;
    }
    std::array<std::uint8_t, kAesGcmTagSize> tag;
    std::copy(ciphertext_and_tag.end() - kAesGcmTagSize, ciphertext_and_tag.end(), tag.begin());
    // The expected tag is set before the final call, which compares it with the tag computed over
    // the associated data and ciphertext.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag.data()) != 1) return std::nullopt;
    // The final call is the authentication check; nothing decrypted is kept
    // when it fails.
    if (EVP_DecryptFinal_ex(context.get(), out.data() + written, &length) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

}  // namespace velmo

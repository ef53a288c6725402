/*
 * Wraps OpenSSL's EVP interface for the device's primitives: Ed25519 keys, signing and
 * verification; X25519 public keys and shared secrets; HKDF with SHA-256; and AES-256-GCM sealing
 * and opening. Each function builds its OpenSSL objects afresh from raw bytes and holds them in
 * unique_ptr with the matching free function. Any library failure comes back as nullopt or false.
 * Shared secrets, derived keys and plaintexts are returned in SecretBytes. aes_256_gcm_open
 * allocates the buffer and leaves the work to aes_256_gcm_open_into, which wipes the buffer when
 * authentication fails.
 */
#include "credentials/device_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <openssl/crypto.h>

#include <memory>

namespace velmo::credentials {
namespace {

// Deleters so that each OpenSSL object is freed on every early return.
struct PkeyFree { void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); } };
struct KdfFree { void operator()(EVP_KDF* p) const noexcept { EVP_KDF_free(p); } };
struct KdfCtxFree { void operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL keeps the private key in memory that it wipes when the key is freed.
Pkey private_key(int type, std::span<const std::uint8_t, 32> raw) {
    // Yields a null Pkey on failure; callers test it or pass it to raw_public, which accepts null.
    return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
}

// Refuses a null key and any key whose raw public form is not exactly the size of PublicKey.
std::optional<PublicKey> raw_public(EVP_PKEY* key) {
    PublicKey out{};
    std::size_t length = out.size();
    if (!key || EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<PublicKey> ed25519_public_key(std::span<const std::uint8_t, 32> seed) {
    // The 32 bytes are the Ed25519 seed, and OpenSSL derives the public key from it.
    return raw_public(private_key(EVP_PKEY_ED25519, seed).get());
}

std::optional<Ed25519Signature> ed25519_sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message) {
    Pkey key = private_key(EVP_PKEY_ED25519, seed);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return std::nullopt;
    // No digest: pure Ed25519 over the whole message.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
    Ed25519Signature signature{};
    // length starts at the buffer size and must come back unchanged, so a signature of any other
    // size is refused.
    std::size_t length = signature.size();
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != signature.size()) {
        return std::nullopt;
    }
    return signature;
}

// False covers both a bad signature and any setup failure; the result does not tell them apart.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<PublicKey> x25519_public_key(std::span<const std::uint8_t, 32> private_key_bytes) {
    return raw_public(private_key(EVP_PKEY_X25519, private_key_bytes).get());
}

std::optional<SecretBytes> x25519_shared_secret(std::span<const std::uint8_t, 32> private_key_bytes,
                                                std::span<const std::uint8_t, 32> peer_public_key) {
    Pkey own = private_key(EVP_PKEY_X25519, private_key_bytes);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
    if (!own || !peer) return std::nullopt;
    // The derive context is built from the own key, and the peer key is set on it next.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        return std::nullopt;
    }
    SecretBytes shared(32);
    std::size_t length = shared.size();
    // OpenSSL refuses an all-zero result itself; the check below keeps that
    // rule independent of the library's version.
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != 32) return std::nullopt;
    // ORs all 32 bytes without stopping early, so the zero test looks at every byte of the secret.
    std::uint8_t any = 0;
    for (std::uint8_t b : shared) any |= b;
    if (any == 0) return std::nullopt;
    return shared;
}

std::optional<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                       std::span<const std::uint8_t> info, std::size_t length) {
    // Fetches the HKDF implementation by name from the default library context.
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return std::nullopt;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return std::nullopt;
    // A writable array because the OSSL_PARAM constructor takes char*; size 0 lets OpenSSL take
    // the string length itself.
    char digest[] = "SHA256";
    // Room for digest, key, optional salt, info and the end marker: at most five entries.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    // The constructors take non-const pointers; these inputs are only read by the derivation.
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    // An empty salt is left out, and HKDF then uses its default salt of hash-length zero bytes.
    if (!salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    }
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();
    // The output length is the caller's choice; HKDF-SHA256 allows at most 255 × 32 = 8,160 bytes,
    // and the derive fails beyond that.
    SecretBytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> aes_256_gcm_seal(std::span<const std::uint8_t, 32> key,
                                                          std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                                          std::span<const std::uint8_t> aad,
                                                          std::span<const std::uint8_t> plaintext) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
    int out_length = 0;
    // AAD goes in through Update with a null output buffer; empty AAD skips the call.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &out_length, aad.data(), static_cast<int>(aad.size())) != 1) {
        return std::nullopt;
    }
    // The output is the ciphertext followed by the tag; GCM ciphertext has the same length as the
    // plaintext.
    std::vector<std::uint8_t> out(plaintext.size() + kGcmTagBytes);
    std::size_t written = 0;
    // Empty plaintext skips Update, leaving written at 0, and sealing still yields a tag over the
    // AAD.
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &out_length, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
            return std::nullopt;
        }
        written = static_cast<std::size_t>(out_length);
    }
    // Final writes no bytes in GCM but must run before the tag can be read.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &out_length) != 1) return std::nullopt;
    written += static_cast<std::size_t>(out_length);
    // The tag is written right after the ciphertext, into the space reserved above.
    if (written != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, out.data() + written) != 1) {
        return std::nullopt;
    }
    return out;
}

bool aes_256_gcm_open_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext_and_tag,
                           std::span<std::uint8_t> out) {
    // Input shorter than a tag cannot be authentic, and out must have room for exactly the
    // ciphertext.
    if (ciphertext_and_tag.size() < kGcmTagBytes) return false;
    const std::size_t ciphertext_length = ciphertext_and_tag.size() - kGcmTagBytes;
    if (out.size() != ciphertext_length) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return false;
    int out_length = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &out_length, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    std::size_t written = 0;
    bool ok = true;
    if (ciphertext_length > 0) {
        ok = EVP_DecryptUpdate(ctx.get(), out.data(), &out_length, ciphertext_and_tag.data(),
                               static_cast<int>(ciphertext_length)) == 1;
        written = static_cast<std::size_t>(out_length);
    }
    // The tag is the last kGcmTagBytes of the input; the ctrl call takes a non-const pointer.
    auto* tag = const_cast<std::uint8_t*>(ciphertext_and_tag.data() + ciphertext_length);
    // The expected tag must be set before Final, which compares it and fails on a mismatch.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &out_length) == 1;
    // GCM writes everything in Update, so written plus Final's output must equal the ciphertext
    // length.
    ok = ok && written + static_cast<std::size_t>(out_length) == ciphertext_length;
    // Unauthenticated output never reaches anyone.
    if (!ok && !out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return ok;
}

std::optional<SecretBytes> aes_256_gcm_open(std::span<const std::uint8_t, 32> key,
                                            std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                            std::span<const std::uint8_t> aad,
                                            std::span<const std::uint8_t> ciphertext_and_tag) {
    if (ciphertext_and_tag.size() < kGcmTagBytes) return std::nullopt;
    // Sized to the ciphertext, as aes_256_gcm_open_into requires; on a failed open the wiped
    // buffer is dropped.
    SecretBytes plaintext(ciphertext_and_tag.size() - kGcmTagBytes);
    if (!aes_256_gcm_open_into(key, nonce, aad, ciphertext_and_tag, plaintext)) return std::nullopt;
    return plaintext;
}

}  // namespace velmo::credentials

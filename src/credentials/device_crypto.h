#pragma once
// The primitives of the device identity and the task envelopes, over OpenSSL:
// Ed25519 (RFC 8032, pure), X25519 (RFC 7748), HKDF-SHA256 (RFC 5869) and
// AES-256-GCM with a 12-byte nonce and the 16-byte tag after the ciphertext.
// Private keys and derived secrets are handled in wiping buffers.

#include "common/secret_bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace velmo::credentials {

using PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// Nothing only when OpenSSL itself fails (out of memory); a 32-byte key is
// always usable.
std::optional<PublicKey> ed25519_public_key(std::span<const std::uint8_t, 32> seed);
std::optional<Ed25519Signature> ed25519_sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message);
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

// The scalar is clamped as RFC 7748 says; stored keys stay unclamped.
std::optional<PublicKey> x25519_public_key(std::span<const std::uint8_t, 32> private_key);
// Nothing when the shared secret is all zero bytes (a small-order peer key).
std::optional<SecretBytes> x25519_shared_secret(std::span<const std::uint8_t, 32> private_key,
                                                std::span<const std::uint8_t, 32> peer_public_key);

// An empty salt means none (the same as HashLen zero bytes).
std::optional<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                       std::span<const std::uint8_t> info, std::size_t length);

// Ciphertext followed by the tag.
std::optional<std::vector<std::uint8_t>> aes_256_gcm_seal(std::span<const std::uint8_t, 32> key,
                                                          std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                                          std::span<const std::uint8_t> aad,
                                                          std::span<const std::uint8_t> plaintext);
// Decrypts into out (ciphertext length bytes); false when the tag does not
// verify, and then out is wiped.
bool aes_256_gcm_open_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext_and_tag,
                           std::span<std::uint8_t> out);
// Nothing when the tag does not verify.
std::optional<SecretBytes> aes_256_gcm_open(std::span<const std::uint8_t, 32> key,
                                            std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                            std::span<const std::uint8_t> aad,
                                            std::span<const std::uint8_t> ciphertext_and_tag);

}  // namespace velmo::credentials

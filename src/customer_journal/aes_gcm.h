#pragma once
// AES-256-GCM as the journal and the delivery records use it: a 12-byte nonce,
// associated data, and the 16-byte tag written after the ciphertext.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct evp_cipher_ctx_st;

namespace velmo {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

struct AesGcmContextFree {
    void operator()(evp_cipher_ctx_st* context) const;
};

// One sealing in progress: the plaintext is encrypted in place, piece after
// piece, and the tag comes at the end. Its text is the one seal gives for
// the pieces' bytes taken together.
class AesGcmSealing {
public:
    // False only when OpenSSL fails.
    bool update_in_place(std::span<std::uint8_t> bytes);
    std::optional<std::array<std::uint8_t, kAesGcmTagSize>> finish();

private:
    friend class AesGcmKey;
    explicit AesGcmSealing(evp_cipher_ctx_st* context) : context_(context) {}
    std::unique_ptr<evp_cipher_ctx_st, AesGcmContextFree> context_;
};

// A 256-bit key that wipes its bytes when it goes away.
class AesGcmKey {
public:
    // Empty when the bytes are not exactly 32.
    static std::optional<AesGcmKey> from_bytes(std::span<const std::uint8_t> bytes);
    ~AesGcmKey();
    AesGcmKey(const AesGcmKey& other) : bytes_(other.bytes_) {}
    AesGcmKey& operator=(const AesGcmKey& other) { bytes_ = other.bytes_; return *this; }

    // Ciphertext followed by the tag; empty only when OpenSSL fails.
    std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> associated_data,
                                                  std::span<const std::uint8_t> plaintext) const;
    // A sealing to feed piece by piece; empty only when OpenSSL fails.
    std::optional<AesGcmSealing> begin_seal(std::span<const std::uint8_t> nonce,
                                            std::span<const std::uint8_t> associated_data) const;
    // The plaintext, or empty when the tag does not verify.
    std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> associated_data,
                                                  std::span<const std::uint8_t> ciphertext_and_tag) const;

private:
    AesGcmKey() = default;
    std::array<std::uint8_t, kAesGcmKeySize> bytes_{};
};

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace velmo

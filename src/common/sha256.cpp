/*
 * Computes SHA-256 with OpenSSL's one-shot EVP digest, and renders digests or any other bytes as
 * lower-case hexadecimal text.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace velmo {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    // The call must succeed and also report exactly 32 bytes written, the SHA-256 size; any other
    // outcome aborts instead of returning a partial digest.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        // Only an out-of-memory condition inside OpenSSL gets here.
        std::abort();
    }
    return digest;
}

Sha256Digest sha256(std::string_view bytes) {
    return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Each byte becomes two characters, high nibble first: 0xA5 gives "a5", so a 32-byte digest
    // gives 64 characters.
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_lower(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

bool is_lower_hex_sha256(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    // Upper-case digits fail, so only text written the way hex_lower writes it passes.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace velmo

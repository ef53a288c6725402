#include "common/sha256_stream.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace velmo {

// OpenSSL fails these calls only when it cannot allocate; there is no
// meaningful way on from there.
Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(context_); }

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) std::abort();
}

void Sha256Stream::update(std::string_view bytes) {
    update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256Stream::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != 32) std::abort();
    return digest;
}

}  // namespace velmo

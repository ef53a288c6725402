#include "credentials/task_envelope.h"

#include "common/base64.h"
#include "common/utf8_check.h"
#include "credentials/device_crypto.h"
#include "credentials/device_identity.h"

#include <array>

namespace velmo::credentials {
namespace {

constexpr std::size_t kEphemeralOffset = 2;
constexpr std::size_t kNonceOffset = 34;
constexpr std::size_t kCiphertextOffset = 46;

}  // namespace

Result<std::string> open_task_envelope(std::string_view ciphertext_b64, std::string_view scope) {
    // The envelope's form is checked before the lock and before the scope:
    // its size (from the text's length, before anything is allocated), its
    // text, its version.
    const auto size = base64_decoded_size(ciphertext_b64);
    if (!size || *size < kEnvelopeMinBytes || *size > kEnvelopeMaxBytes) return fail(error_envelope_invalid());
    // Envelopes run to 4 MiB, and every extra pass over that size costs as
    // much as the cipher itself. So the first 48 bytes (version, key, nonce
    // and two bytes of ciphertext) are decoded apart, and the rest straight
    // into the buffer that is decrypted in place and becomes the result.
    constexpr std::size_t kHeadText = 64;
    constexpr std::size_t kHeadBytes = kHeadText / 4 * 3;
    std::array<std::uint8_t, kHeadBytes> head;
    if (!base64_decode_into(ciphertext_b64.substr(0, kHeadText), head)) return fail(error_envelope_invalid());
    constexpr std::size_t kSpill = kHeadBytes - kCiphertextOffset;
    std::string sealed;
    bool decoded = false;
    const std::size_t n = *size - kCiphertextOffset;
    // The buffer is at least n long (the library passes its capacity as the
    // second argument, so that is not used).
    sealed.resize_and_overwrite(n, [&](char* data, std::size_t) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(data);
        std::copy(head.begin() + kCiphertextOffset, head.end(), bytes);
        decoded = base64_decode_into(ciphertext_b64.substr(kHeadText), std::span<std::uint8_t>(bytes + kSpill, n - kSpill));
        return n;
    });
    if (!decoded || text_view(std::span<const std::uint8_t>(head.data(), 2)) != kEnvelopeVersion) {
        return fail(error_envelope_invalid());
    }
    const std::span<const std::uint8_t, 32> ephemeral_public(head.data() + kEphemeralOffset, 32);
    const std::span<const std::uint8_t, kGcmNonceBytes> nonce(head.data() + kNonceOffset, kGcmNonceBytes);

    auto lock = VELMO_TRY(lock_credential_store());
    auto loaded = VELMO_TRY(load_device_credentials(lock, scope));
    if (!loaded) return fail(error_device_credentials_missing());
    const std::span<const std::uint8_t, 32> device_private(loaded->keys.encryption.data(), 32);

    auto shared = x25519_shared_secret(device_private, ephemeral_public);
    if (!shared) return fail(error_envelope_open_failed());
    auto device_public = x25519_public_key(device_private);
    if (!device_public) return fail(error_envelope_open_failed());

    std::array<std::uint8_t, kEnvelopeInfoLabel.size() + 64> info{};
    std::copy(kEnvelopeInfoLabel.begin(), kEnvelopeInfoLabel.end(), info.begin());
    std::copy(ephemeral_public.begin(), ephemeral_public.end(), info.begin() + kEnvelopeInfoLabel.size());
    std::copy(device_public->begin(), device_public->end(), info.begin() + kEnvelopeInfoLabel.size() + 32);
    auto key = hkdf_sha256(*shared, {}, info, 32);
    if (!key) return fail(error_envelope_open_failed());

    // In place: the plaintext takes the ciphertext's bytes, the tag after
    // them is read before the buffer is cut to the plaintext.
    auto* bytes = reinterpret_cast<std::uint8_t*>(sealed.data());
    const std::size_t plaintext_size = sealed.size() - kGcmTagBytes;
    if (!aes_256_gcm_open_into(std::span<const std::uint8_t, 32>(key->data(), 32), nonce, byte_span(kEnvelopeVersion),
                               std::span<const std::uint8_t>(bytes, sealed.size()),
                               std::span<std::uint8_t>(bytes, plaintext_size))) {
        return fail(error_envelope_open_failed());
    }
    sealed.resize(plaintext_size);
    if (!is_valid_utf8(sealed)) {
        wipe(sealed);
        return fail(error_envelope_plaintext_invalid());
    }
    return sealed;
}

}  // namespace velmo::credentials

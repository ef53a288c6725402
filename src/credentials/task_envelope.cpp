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
    // The envelope's form is checked before the lock and before the scope.
    auto envelope = base64_decode(ciphertext_b64);
    if (!envelope || envelope->size() < kEnvelopeMinBytes || envelope->size() > kEnvelopeMaxBytes ||
        text_view(std::span<const std::uint8_t>(envelope->data(), 2)) != kEnvelopeVersion) {
        return fail(error_envelope_invalid());
    }
    const std::span<const std::uint8_t> bytes(*envelope);
    const std::span<const std::uint8_t, 32> ephemeral_public = bytes.subspan<kEphemeralOffset, 32>();
    const std::span<const std::uint8_t, kGcmNonceBytes> nonce = bytes.subspan<kNonceOffset, kGcmNonceBytes>();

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

    // Decrypted straight into the reply text: envelopes run to 4 MiB, and
    // every extra copy of that size costs as much as the cipher itself.
    const auto sealed = bytes.subspan(kCiphertextOffset);
    std::string plaintext(sealed.size() - kGcmTagBytes, '\0');
    if (!aes_256_gcm_open_into(std::span<const std::uint8_t, 32>(key->data(), 32), nonce, byte_span(kEnvelopeVersion), sealed,
                               std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(plaintext.data()), plaintext.size()))) {
        return fail(error_envelope_open_failed());
    }
    if (!is_valid_utf8(plaintext)) {
        wipe(plaintext);
        return fail(error_envelope_plaintext_invalid());
    }
    return plaintext;
}

}  // namespace velmo::credentials

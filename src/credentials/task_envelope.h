#pragma once
// Task envelopes: the service seals each claimed turn for one device with an
// ephemeral-static X25519 agreement, HKDF-SHA256 bound to both public keys and
// AES-256-GCM. Layout: "A1" | ephemeral public key (32) | nonce (12) |
// ciphertext | tag (16), 62 to 4,194,304 bytes in all.

#include "common/error_code.h"

#include <string>
#include <string_view>

namespace velmo::credentials {

inline constexpr std::string_view kEnvelopeVersion = "A1";
inline constexpr std::string_view kEnvelopeInfoLabel = "velmo-task-envelope-v1";
inline constexpr std::size_t kEnvelopeMinBytes = 62;
inline constexpr std::size_t kEnvelopeMaxBytes = 4194304;

// The plaintext (UTF-8) of the envelope, opened with the scope's device key.
Result<std::string> open_task_envelope(std::string_view ciphertext_b64, std::string_view scope);

}  // namespace velmo::credentials

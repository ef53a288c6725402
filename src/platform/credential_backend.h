#pragma once
// The operating system's credential store, reduced to what the program needs:
// raw byte values under an entry name, with an exact three-way outcome for
// every operation (value, definite absence, or store failure). A locked or
// unreachable store is a failure, never an absence: callers create keys when
// an entry is absent, and would otherwise replace a key they cannot see.

#include "common/secret_bytes.h"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace velmo::platform {

// The most bytes one stored value may hold; a longer value is refused as a
// store failure, so values above it must be split by the caller.
inline constexpr std::size_t kCredentialBlobLimit = 2560;
// The longest entry name the store accepts.
inline constexpr std::size_t kCredentialNameLimit = 513;
// Every entry of the program lives under this service name.
inline constexpr std::string_view kCredentialServiceName = "velmo-desktop";

struct StoreFailure {};

enum class DeleteOutcome { deleted, absent };

class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;
    // The stored bytes, nothing when no such entry exists, or a failure.
    virtual std::expected<std::optional<SecretBytes>, StoreFailure> read(std::string_view entry_name) = 0;
    // Creates or replaces the entry.
    virtual std::expected<void, StoreFailure> write(std::string_view entry_name, std::span<const std::uint8_t> value) = 0;
    virtual std::expected<DeleteOutcome, StoreFailure> remove(std::string_view entry_name) = 0;
};

// The process-wide backend: the desktop keyring unless another one was
// installed (tests and tools install an in-memory store).
CredentialBackend& credential_backend();
// Replaces the process-wide backend. Only for start-up, tests and tools: the
// caller makes sure no store operation runs at the same time.
void install_credential_backend(std::unique_ptr<CredentialBackend> backend);

}  // namespace velmo::platform

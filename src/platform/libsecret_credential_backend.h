#pragma once
// The credential store on a Linux desktop: the Secret Service (GNOME Keyring,
// KWallet) reached through libsecret. Entries are items of one schema in the
// user's default collection, found by the attributes service and name; values
// are stored as binary secrets. A locked collection or item, an unreachable
// service and any D-Bus error are store failures; nothing here ever asks the
// user to unlock (the calls run under the store lock on the window's thread).

#include "platform/credential_backend.h"

namespace velmo::platform {

class LibsecretCredentialBackend final : public CredentialBackend {
public:
    std::expected<std::optional<SecretBytes>, StoreFailure> read(std::string_view entry_name) override;
    std::expected<void, StoreFailure> write(std::string_view entry_name, std::span<const std::uint8_t> value) override;
    std::expected<DeleteOutcome, StoreFailure> remove(std::string_view entry_name) override;
};

}  // namespace velmo::platform

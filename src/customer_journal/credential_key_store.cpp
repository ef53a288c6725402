/*
 * Adapts the credential store to the key-store interface. lock takes the credential store's lock
 * and moves it into a LockedCredentialStore, which keeps it for as long as that object lives; each
 * read or write opens the keyring entry by name and passes the held lock along.
 */
#include "customer_journal/credential_key_store.h"

#include "credentials/credential_store.h"

namespace velmo {
namespace {

class LockedCredentialStore final : public LockedKeyStore {
public:
    explicit LockedCredentialStore(credentials::CredentialStoreLock lock) : lock_(std::move(lock)) {}

    Result<std::optional<KeyBytes>> read_bytes(std::string_view entry_name) override {
        const auto entry = VELMO_TRY(credentials::open_keyring_entry(entry_name));
        std::optional<SecretBytes> value = VELMO_TRY(entry.read_bytes(lock_));
        // An entry with no value is reported as an empty optional, not as an error.
        if (!value) return std::optional<KeyBytes>();
        return std::optional<KeyBytes>(KeyBytes(std::vector<std::uint8_t>(value->begin(), value->end())));
    }

    Status write_bytes(std::string_view entry_name, std::span<const std::uint8_t> bytes) override {
        const auto entry = VELMO_TRY(credentials::open_keyring_entry(entry_name));
        return entry.write_bytes(lock_, bytes);
    }

private:
    credentials::CredentialStoreLock lock_;
};

class CredentialKeyStore final : public KeyStoreAccess {
public:
    Result<std::unique_ptr<LockedKeyStore>> lock() override {
        auto held = VELMO_TRY(credentials::lock_credential_store());
        return std::unique_ptr<LockedKeyStore>(new LockedCredentialStore(std::move(held)));
    }
};

}  // namespace

KeyStoreAccess& credential_key_store() {
    // Never destroyed: commands may use it until the process ends.
    static CredentialKeyStore* const store = new CredentialKeyStore();
    return *store;
}

}  // namespace velmo

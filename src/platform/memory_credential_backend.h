#pragma once
// A credential store held in memory, with the same limits and outcomes as the
// keyring backend, and faults that tests switch on: a store that refuses
// everything (locked), or failures of chosen operations on chosen names.

#include "platform/credential_backend.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmo::platform {

enum class CredentialOperation { read, write, remove };

class MemoryCredentialBackend final : public CredentialBackend {
public:
    std::expected<std::optional<SecretBytes>, StoreFailure> read(std::string_view entry_name) override;
    std::expected<void, StoreFailure> write(std::string_view entry_name, std::span<const std::uint8_t> value) override;
    std::expected<DeleteOutcome, StoreFailure> remove(std::string_view entry_name) override;

    // Fault injection. A predicate returning true makes that operation fail.
    using FaultRule = std::function<bool(CredentialOperation, std::string_view entry_name)>;
    void set_fault(FaultRule rule);
    void clear_fault();
    // Every operation fails while the store is locked.
    void set_locked(bool locked);

    // Direct access for tests, bypassing faults and limits.
    std::map<std::string, std::vector<std::uint8_t>> snapshot() const;
    void put_raw(std::string_view entry_name, std::span<const std::uint8_t> value);
    // Operations seen so far ("read:name", "write:name", "remove:name").
    std::vector<std::string> journal() const;
    void clear_journal();

private:
    bool fails(CredentialOperation op, std::string_view entry_name);

    mutable std::mutex mutex_;
    std::map<std::string, SecretBytes, std::less<>> entries_;
    FaultRule fault_;
    bool locked_ = false;
    std::vector<std::string> journal_;
};

}  // namespace velmo::platform

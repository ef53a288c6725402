#pragma once
// What the journal and the delivery records need of the credential store:
// take the store's lock, then read and write one entry's raw bytes while it is
// held. The production form goes to the credential store; tests pass an
// in-memory one.

#include "common/error_code.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmo {

// Raw bytes read from a key entry; wiped when dropped.
class KeyBytes {
public:
    KeyBytes() = default;
    explicit KeyBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    ~KeyBytes();
    KeyBytes(KeyBytes&&) noexcept = default;
    KeyBytes& operator=(KeyBytes&& other) noexcept;
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// The store while its lock is held; dropping it releases the lock.
class LockedKeyStore {
public:
    virtual ~LockedKeyStore() = default;
    // The entry's bytes, or empty when the entry is absent. Any other failure
    // (the entry cannot be formed or read) is its error code.
    virtual Result<std::optional<KeyBytes>> read_bytes(std::string_view entry_name) = 0;
    virtual Status write_bytes(std::string_view entry_name, std::span<const std::uint8_t> bytes) = 0;
};

class KeyStoreAccess {
public:
    virtual ~KeyStoreAccess() = default;
    // Takes the store's lock, or gives its failure code.
    virtual Result<std::unique_ptr<LockedKeyStore>> lock() = 0;
};

}  // namespace velmo

/*
 * Implements the credential backend in memory behind one mutex. Every public call takes the mutex;
 * read, write and remove first pass through fails(), which journals the call and then applies the
 * locked flag, the name limits and the test's fault rule. put_raw and snapshot go straight to the
 * map, skipping faults and limits, so put_raw can plant an oversized value that read then reports
 * as a failure.
 */
#include "platform/memory_credential_backend.h"

namespace velmo::platform {
namespace {

// Journal prefixes: a read of "token" is recorded as "read:token". "?:" is reached only for a
// value outside the enum.
const char* operation_name(CredentialOperation op) {
    switch (op) {
        case CredentialOperation::read: return "read:";
        case CredentialOperation::write: return "write:";
        case CredentialOperation::remove: return "remove:";
    }
    return "?:";
}

// Non-empty, within kCredentialNameLimit, and free of NUL.
bool name_fits(std::string_view name) {
    return !name.empty() && name.size() <= kCredentialNameLimit && name.find('\0') == std::string_view::npos;
}

}  // namespace

// The journal entry comes before any check, so refused calls still appear. The fault rule is asked
// only for valid names, while the mutex is held: a rule that calls back into this backend would
// deadlock on the non-recursive mutex.
bool MemoryCredentialBackend::fails(CredentialOperation op, std::string_view entry_name) {
    journal_.push_back(std::string(operation_name(op)) + std::string(entry_name));
    if (locked_ || !name_fits(entry_name)) return true;
    return fault_ && fault_(op, entry_name);
}

std::expected<std::optional<SecretBytes>, StoreFailure> MemoryCredentialBackend::read(std::string_view entry_name) {
    std::lock_guard lock(mutex_);
    if (fails(CredentialOperation::read, entry_name)) return std::unexpected(StoreFailure{});
    // entries_ compares with std::less<>, so a string_view looks up without building a string.
    auto it = entries_.find(entry_name);
    if (it == entries_.end()) return std::optional<SecretBytes>{};
    // Only put_raw can store a value over the limit; reading one fails.
    if (it->second.size() > kCredentialBlobLimit) return std::unexpected(StoreFailure{});
    return std::optional<SecretBytes>(it->second);
}

std::expected<void, StoreFailure> MemoryCredentialBackend::write(std::string_view entry_name,
                                                                 std::span<const std::uint8_t> value) {
    std::lock_guard lock(mutex_);
    if (fails(CredentialOperation::write, entry_name)) return std::unexpected(StoreFailure{});
    // Checked after fails(), so an oversized write is still journaled and still shown to the fault
    // rule.
    if (value.size() > kCredentialBlobLimit) return std::unexpected(StoreFailure{});
    entries_.insert_or_assign(std::string(entry_name), SecretBytes(value.begin(), value.end()));
    return {};
}

std::expected<DeleteOutcome, StoreFailure> MemoryCredentialBackend::remove(std::string_view entry_name) {
    std::lock_guard lock(mutex_);
    if (fails(CredentialOperation::remove, entry_name)) return std::unexpected(StoreFailure{});
    auto it = entries_.find(entry_name);
    // A missing entry is an outcome, not a failure.
    if (it == entries_.end()) return DeleteOutcome::absent;
    entries_.erase(it);
    return DeleteOutcome::deleted;
}

void MemoryCredentialBackend::set_fault(FaultRule rule) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(rule);
}

// fails() tests fault_ before calling it, so an empty rule means no injected faults.
void MemoryCredentialBackend::clear_fault() { set_fault(nullptr); }

void MemoryCredentialBackend::set_locked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

// Copies each value into a plain byte vector under the lock.
std::map<std::string, std::vector<std::uint8_t>> MemoryCredentialBackend::snapshot() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& [name, value] : entries_) out.emplace(name, std::vector<std::uint8_t>(value.begin(), value.end()));
    return out;
}

void MemoryCredentialBackend::put_raw(std::string_view entry_name, std::span<const std::uint8_t> value) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(entry_name), SecretBytes(value.begin(), value.end()));
}

// A copy, taken under the lock.
std::vector<std::string> MemoryCredentialBackend::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

void MemoryCredentialBackend::clear_journal() {
    std::lock_guard lock(mutex_);
    journal_.clear();
}

}  // namespace velmo::platform

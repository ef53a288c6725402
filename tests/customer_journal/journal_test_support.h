/*
 * Supplies the journal tests with an in-memory key store whose lock, read and write can each be
 * made to fail, simple turn checks, sample turn and reply documents, a temporary folder, and a
 * hook that records or fails folder flushes. JournalBench ties these together: it owns a scratch
 * local-data folder and a MemoryKeyStore and builds a JournalSetting pointing at both, so tests
 * open journals through bench.open. FolderSyncFaults installs a process-wide flush hook for its
 * lifetime and keeps its record in shared statics, so only one should live at a time. code_of
 * turns any Status or Result into "ok" or the error's text.
 */
#pragma once
// Shared pieces of the journal tests: a key store in memory with switchable
// faults, stand-in turn checks, a turn document, and a scratch folder.

#include "customer_journal/journal_key_store.h"
#include "customer_journal/journal_scope.h"
#include "platform/directory_fd.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmo::testing {

class MemoryKeyStore final : public KeyStoreAccess {
public:
    // Entry name to raw key bytes; tests read and edit this map directly to shape stored-key
    // faults.
    std::map<std::string, std::vector<std::uint8_t>> entries;
    bool lock_fails = false;
    bool read_fails = false;
    bool write_fails = false;
    // Counts only successful locks, so a test can show an open never reached the store.
    int locks_taken = 0;
    // Counts only successful writes.
    int writes = 0;

    // Each successful call returns a new handle that works on this store's map through a
    // reference, so the handle must not outlive the store.
    Result<std::unique_ptr<LockedKeyStore>> lock() override {
        if (lock_fails) return fail(error_credential_store_unavailable());
        ++locks_taken;
        return std::unique_ptr<LockedKeyStore>(new Locked(*this));
    }

private:
    struct Locked final : LockedKeyStore {
        explicit Locked(MemoryKeyStore& store) : store(store) {}
        Result<std::optional<KeyBytes>> read_bytes(std::string_view name) override {
            if (store.read_fails) return fail(error_credential_store_unavailable());
            auto it = store.entries.find(std::string(name));
            // An absent entry is an empty optional, distinct from a failed read.
            if (it == store.entries.end()) return std::optional<KeyBytes>();
            return std::optional<KeyBytes>(KeyBytes(it->second));
        }
        Status write_bytes(std::string_view name, std::span<const std::uint8_t> bytes) override {
            if (store.write_fails) return fail(error_credential_store_unavailable());
            ++store.writes;
            // Overwrites any entry of the same name with a copy of the bytes.
            store.entries[std::string(name)] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
            return {};
        }
        MemoryKeyStore& store;
    };
};

// Only these two kinds pass the customer check.
inline bool is_turn_kind(std::string_view kind) { return kind == "openai_api" || kind == "codex_subscription"; }

// Stand-ins for the turn contract: the journal's own rules are the subject
// here, not the contract's.
inline Status stand_in_turn_shape(const Json& turn) {
    // Requires an object holding the six ids, each a string; nothing else in the turn is examined.
    if (!turn.is_object()) return fail(error_connector_turn_contract_invalid());
    for (const char* name : {"tenant_id", "user_id", "device_id", "execution_session_id", "invocation_id", "idempotency_key"})
        if (!turn.contains(name) || !turn[name].is_string()) return fail(error_connector_turn_contract_invalid());
    return {};
}

inline TurnChecks stand_in_checks() {
    TurnChecks checks;
    // An unknown kind fails first, with a different code from a malformed turn.
    checks.customer = [](std::string_view kind, const Json& turn) -> Status {
        if (!is_turn_kind(kind)) return fail(error_connector_interactive_runtime_unavailable());
        return stand_in_turn_shape(turn);
    };
    // The advisor check takes no kind and looks only at the turn's shape.
    checks.question_advisor = [](const Json& turn) { return stand_in_turn_shape(turn); };
    return checks;
}

// The invocation id can be set per call to make different entries within one scope; the
// idempotency key's mixed case is what the case-folding test relies on.
inline Json sample_turn(std::string invocation = "6f1c2b9a-0d4e-4f7a-9c3b-2a1e5d8f7b60") {
    return Json{{"tenant_id", "0a1b2c3d-0000-4000-8000-000000000001"},
                {"user_id", "0a1b2c3d-0000-4000-8000-000000000002"},
                {"device_id", "0a1b2c3d-0000-4000-8000-000000000003"},
                {"execution_session_id", "0a1b2c3d-0000-4000-8000-000000000004"},
                {"invocation_id", std::move(invocation)},
                {"idempotency_key", "turn-0001-Idem"},
                {"connector_kind", "openai_api"},
                {"body", {{"model", "gpt-test"}, {"input", Json::array({"hello"})}}}};
}

// Sources mix an integer, a fractional number and null, and several fields are null.
inline Json sample_reply(std::string text = "VAT is charged at 18%") {
    return Json{{"content", {{"answer", std::move(text)}, {"sources", Json::array({1, 2.5, nullptr})}}},
                {"input_tokens", 120},
                {"output_tokens", 40},
                {"served_provider_model_revision", nullptr},
                {"provider_reported_model_identifier", "gpt-test"},
                {"cost_known", false},
                {"estimated_customer_cost", nullptr},
                {"currency", nullptr}};
}

class ScratchFolder {
public:
    ScratchFolder() {
        // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the
        // folder.
        std::string pattern = (std::filesystem::temp_directory_path() / "velmo-journal-XXXXXX").string();
        // Without a folder no test can run, so the process stops.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        // Cleanup errors are ignored so the destructor never throws.
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A journal setting over a scratch local-data folder and an in-memory store.
struct JournalBench {
    ScratchFolder local_data;
    MemoryKeyStore keys;
    JournalSetting setting;

    // The setting keeps a pointer to keys and a lambda capturing this, so the bench must stay
    // where it was built and not be copied or moved.
    JournalBench() {
        setting.keys = &keys;
        setting.checks = stand_in_checks();
        setting.local_data_folder = [this] { return std::optional<std::filesystem::path>(local_data.path()); };
    }
    std::filesystem::path root() const { return local_data.path() / "VELMO" / std::string(kJournalFolderName); }
    Result<TurnJournal> open(const Json& turn, std::string_view kind = "openai_api",
                             TurnFamily family = TurnFamily::customer) {
        return open_turn_journal(kind, turn, family, setting);
    }
};

// Watches every folder flush while it lives: records the flushed folders'
// paths and fails the flushes of the folder named by `failing` (every folder
// when it is "*").
class FolderSyncFaults {
public:
    // An empty path means no flush fails; the record of earlier flushes is cleared on each
    // construction.
    explicit FolderSyncFaults(std::filesystem::path failing = {}) {
        failing_() = std::move(failing);
        synced_().clear();
        platform::set_directory_sync_fault(&observe);
    }
    // Removes the hook, so flushes after this instance ends are neither recorded nor failed.
    ~FolderSyncFaults() { platform::set_directory_sync_fault(nullptr); }
    const std::vector<std::filesystem::path>& synced() const { return synced_(); }

private:
    // Function-local statics hold the state because observe is passed as a plain function pointer
    // with no instance.
    static std::filesystem::path& failing_() {
        static std::filesystem::path path;
        return path;
    }
    static std::vector<std::filesystem::path>& synced_() {
        static std::vector<std::filesystem::path> paths;
        return paths;
    }
    static std::error_code observe(int folder_fd) {
        std::error_code ignored;
        // The descriptor's /proc link names the folder's resolved path; if reading it fails, the
        // empty path is still recorded.
        const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder_fd), ignored);
        synced_().push_back(path);
        // Either every flush fails, or only those of the one named folder; an empty setting never
        // matches.
        if (failing_() == "*" || (!failing_().empty() && path == failing_())) return std::make_error_code(std::errc::io_error);
        return {};
    }
};

// Any successful status reads as "ok", so expected codes and success compare as plain strings.
inline std::string code_of(const Status& status) { return status ? std::string("ok") : status.error().text(); }
template <typename T>
std::string code_of(const Result<T>& result) { return result ? std::string("ok") : result.error().text(); }

}  // namespace velmo::testing

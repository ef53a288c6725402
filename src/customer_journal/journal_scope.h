#pragma once
// Where and under which names one turn is journalled: the scope id (tenant,
// user, device, execution session and connector kind), the entry key of the
// turn, the request hash that binds entries to the exact turn document, the
// scope folder under the local application data folder, and the per-scope
// key in the credential store.

#include "common/error_code.h"
#include "customer_journal/aes_gcm.h"
#include "customer_journal/journal_json.h"
#include "customer_journal/journal_key_store.h"
#include "platform/directory_fd.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velmo {

enum class TurnFamily { customer, question_advisor };

// The checks a turn passes before anything is derived from it. Customer turns:
// the kind check and the customer turn contract, given the kind. Question-
// advisor turns: the advisor turn contract (the kind binding is checked by the
// journal itself first).
struct TurnChecks {
    std::function<Status(std::string_view kind, const Json& turn)> customer;
    std::function<Status(const Json& turn)> question_advisor;
};

// What opening a journal reaches outside itself.
struct JournalSetting {
    KeyStoreAccess* keys = nullptr;
    TurnChecks checks;
    // The local application data folder ("VELMO" is appended by the journal).
    std::function<std::optional<std::filesystem::path>()> local_data_folder;
};

inline constexpr std::string_view kJournalFolderName = "customer-turn-receipts-v1";
inline constexpr std::string_view kJournalKeyEntryPrefix = "customer-turn-journal-v1:";

// The opened journal of one turn; it lives for one command.
class TurnJournal {
public:
    const std::filesystem::path& scope_folder() const noexcept { return scope_folder_; }
    const platform::DirectoryFd& folder() const noexcept { return folder_; }
    const AesGcmKey& cipher() const noexcept { return cipher_; }
    const std::string& entry_key() const noexcept { return entry_key_; }
    const std::string& request_sha256() const noexcept { return request_sha256_; }

    TurnJournal(std::filesystem::path scope_folder, platform::DirectoryFd folder, AesGcmKey cipher,
                std::string entry_key, std::string request_sha256)
        : scope_folder_(std::move(scope_folder)), folder_(std::move(folder)), cipher_(std::move(cipher)),
          entry_key_(std::move(entry_key)), request_sha256_(std::move(request_sha256)) {}

private:
    std::filesystem::path scope_folder_;
    platform::DirectoryFd folder_;
    AesGcmKey cipher_;
    std::string entry_key_;
    std::string request_sha256_;
};

// Runs the family's checks and derives the scope id.
Result<std::string> journal_scope_id(std::string_view kind, const Json& turn, TurnFamily family, const TurnChecks& checks);
// The entry key of a turn in a scope.
Result<std::string> journal_entry_key(std::string_view scope_id, const Json& turn);
// The hash of [kind, turn] over the turn document as received.
Result<std::string> journal_request_sha256(std::string_view kind, const Json& turn);

Result<TurnJournal> open_turn_journal(std::string_view kind, const Json& turn, TurnFamily family,
                                      const JournalSetting& setting);
// The second half of opening, run while the credential store's lock is held.
Result<TurnJournal> open_journal_scope(const std::filesystem::path& root, std::span<const std::uint8_t> key,
                                       std::string_view kind, const Json& turn, TurnFamily family,
                                       const TurnChecks& checks);

}  // namespace velmo

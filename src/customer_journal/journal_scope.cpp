/*
 * Derives a turn's journal names by hashing labelled JSON arrays: the scope id from the connector
 * kind and four lowercased ids, the entry key from the scope id, invocation id and idempotency
 * key, and the request hash from the whole turn. open_turn_journal runs the checks, locks the
 * credential store, and reads the scope's key or creates one, but only when no scope folder exists
 * yet. Still under the lock, it hands the key to open_journal_scope, which repeats the derivation,
 * creates the folder and opens it without following links.
 */
#include "customer_journal/journal_scope.h"

#include "platform/os_random.h"

#include <array>

namespace velmo {
namespace {

// Each hashed array starts with its own label, so the arrays for the two scope families and for
// the entry key always differ.
constexpr std::string_view kCustomerScopeLabel = "velmo-customer-journal-scope-v1";
constexpr std::string_view kAdvisorScopeLabel = "velmo-question-advisor-journal-scope-v1";
constexpr std::string_view kEntryKeyLabel = "velmo-customer-turn-receipt-v1";

// Only ASCII A-Z is lowered; every other byte, including those of UTF-8 sequences, passes through
// unchanged.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A member the turn checks guarantee to be a string.
Result<std::string> string_member(const Json& turn, const char* name) {
    if (!turn.is_object()) return fail(error_connector_journal_invalid());
    auto it = turn.find(name);
    if (it == turn.end() || !it->is_string()) return fail(error_connector_journal_invalid());
    return it->get<std::string>();
}

// The only kinds an advisor turn may be bound to.
bool is_turn_kind(std::string_view kind) { return kind == "openai_api" || kind == "codex_subscription"; }

}  // namespace

Result<std::string> journal_scope_id(std::string_view kind, const Json& turn, TurnFamily family, const TurnChecks& checks) {
    // An advisor turn must name, as its connector_kind, the same kind it is journalled under
    // before its contract check runs; a customer turn goes straight to its own check with the
    // kind.
    if (family == TurnFamily::question_advisor) {
        const bool bound = is_turn_kind(kind) && turn.is_object() && turn.contains("connector_kind") &&
                           turn["connector_kind"].is_string() &&
                           turn["connector_kind"].get_ref<const std::string&>() == kind;
        if (!bound) return fail(error_connector_advisor_binding_invalid());
        VELMO_TRY_STATUS(checks.question_advisor(turn));
    } else {
        VELMO_TRY_STATUS(checks.customer(kind, turn));
    }
    // Lowercasing the four ids makes "Tenant-A" and "tenant-a" land in one scope; a missing or
    // non-string id fails as invalid.
    Json ids = Json::array();
    for (const char* name : {"tenant_id", "user_id", "device_id", "execution_session_id"})
        ids.push_back(ascii_lower(VELMO_TRY(string_member(turn, name))));
    Json scope = Json::array();
    scope.push_back(family == TurnFamily::customer ? kCustomerScopeLabel : kAdvisorScopeLabel);
    scope.push_back(kind);
    scope.push_back(std::move(ids));
    // The kind is part of the hash, so the two turn kinds of one session get separate scopes.
    return json_sha256(scope);
}

// One entry per invocation id and idempotency key within a scope.
Result<std::string> journal_entry_key(std::string_view scope_id, const Json& turn) {
    Json key = Json::array();
    key.push_back(kEntryKeyLabel);
    key.push_back(scope_id);
    key.push_back(ascii_lower(VELMO_TRY(string_member(turn, "invocation_id"))));
    // The idempotency key is hashed as sent: keys differing in case are
    // different keys to the provider.
    key.push_back(VELMO_TRY(string_member(turn, "idempotency_key")));
    return json_sha256(key);
}

Result<std::string> journal_request_sha256(std::string_view kind, const Json& turn) {
    Json request = Json::array();
    request.push_back(kind);
    // The whole turn goes into the hash, so a change to any member gives a different request hash.
    request.push_back(turn);
    return json_sha256(request);
}

Result<TurnJournal> open_journal_scope(const std::filesystem::path& root, std::span<const std::uint8_t> key,
                                       std::string_view kind, const Json& turn, TurnFamily family,
                                       const TurnChecks& checks) {
    const std::string scope_id = VELMO_TRY(journal_scope_id(kind, turn, family, checks));
    // Both names are derived before the disk is touched, so a refused turn creates no folder.
    std::string entry_key = VELMO_TRY(journal_entry_key(scope_id, turn));
    const std::filesystem::path scope_folder = root / scope_id;
    if (platform::create_directories_private(scope_folder)) return fail(error_connector_journal_io_failed());
    std::error_code error;
    // Checked without following links: a file or link standing where the folder should be is
    // refused as invalid rather than used.
    auto status = platform::status_no_follow(scope_folder, error);
    if (!status) return fail(error_connector_journal_io_failed());
    if (status->kind != platform::EntryKind::directory) return fail(error_connector_journal_invalid());
    // The folder is held open from here on, so a folder swapped for a link
    // after this check is never followed by the entry operations.
    auto folder = platform::DirectoryFd::open_no_follow(scope_folder, error);
    if (!folder) {
        // A link or non-folder met at open time is invalid, as in the check above; any other error
        // is an I/O failure.
        if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory)
            return fail(error_connector_journal_invalid());
        return fail(error_connector_journal_io_failed());
    }
    auto cipher = AesGcmKey::from_bytes(key);
    // A key that the cipher will not accept fails the open as invalid.
    if (!cipher) return fail(error_connector_journal_invalid());
    std::string request_sha256 = VELMO_TRY(journal_request_sha256(kind, turn));
    return TurnJournal(scope_folder, std::move(*folder), std::move(*cipher), std::move(entry_key), std::move(request_sha256));
}

Result<TurnJournal> open_turn_journal(std::string_view kind, const Json& turn, TurnFamily family,
                                      const JournalSetting& setting) {
    // The checks run here before the lock is taken, so a refused turn never locks the store or
    // touches its key.
    const std::string scope_id = VELMO_TRY(journal_scope_id(kind, turn, family, setting.checks));
    // A missing folder function, or one that yields no folder, is an I/O failure.
    const auto local_data = setting.local_data_folder ? setting.local_data_folder() : std::nullopt;
    if (!local_data) return fail(error_connector_journal_io_failed());
    const std::filesystem::path root = *local_data / "VELMO" / kJournalFolderName;
    const std::filesystem::path scope_folder = root / scope_id;

    // The lock is held until store is dropped at return, so it covers reading or creating the key
    // and opening the folder.
    auto store = VELMO_TRY(setting.keys->lock());
    const std::string entry_name = std::string(kJournalKeyEntryPrefix) + scope_id;
    std::optional<KeyBytes> stored = VELMO_TRY(store->read_bytes(entry_name));
    if (!stored) {
        // A folder whose key is gone never gets a new key: its entries could
        // no longer be read, and a fresh start would repeat provider calls.
        std::error_code error;
        auto status = platform::status_no_follow(scope_folder, error);
        if (!status) return fail(error_connector_journal_io_failed());
        // Only a missing path gets a fresh key; a folder, file or link already there without a key
        // gives key_missing.
        if (status->kind != platform::EntryKind::missing) return fail(error_connector_journal_key_missing());
        std::vector<std::uint8_t> fresh(kAesGcmKeySize);
        if (!platform::fill_os_random(fresh)) return fail(error_credential_store_unavailable());
        KeyBytes created(std::move(fresh));
        // The key is stored before the folder exists, so a stop right after this leaves a key
        // without a folder, and the next open reuses it.
        VELMO_TRY_STATUS(store->write_bytes(entry_name, created.bytes()));
        stored = std::move(created);
    } else if (stored->bytes().size() != kAesGcmKeySize) {
        return fail(error_connector_journal_invalid());
    }
    // The span stays valid for the whole call, because stored lives until this function returns.
    return open_journal_scope(root, stored->bytes(), kind, turn, family, setting.checks);
}

}  // namespace velmo

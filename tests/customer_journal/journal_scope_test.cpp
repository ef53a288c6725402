// Scope id, entry key, request hash, scope folder and scope key.

#include "common/json_reader.h"
#include "common/sha256.h"
#include "customer_journal/journal_scope.h"
#include "journal_test_support.h"

#include <fstream>

namespace velmo {
namespace {

using namespace velmo::testing;
namespace fs = std::filesystem;

// Upper-cases byte by byte; the cast to unsigned char keeps bytes above 127 from reaching
// std::toupper as negative values.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(JournalScope, IdentifiersAreTheHashesOfTheirFixedArrays) {
    const Json turn = sample_turn();
    const TurnChecks checks = stand_in_checks();
    // The texts written out by hand, hashed by the common hash of JSON texts.
    const std::string scope_text =
        R"(["velmo-customer-journal-scope-v1","openai_api",["0a1b2c3d-0000-4000-8000-000000000001",)"
        R"("0a1b2c3d-0000-4000-8000-000000000002","0a1b2c3d-0000-4000-8000-000000000003",)"
        R"("0a1b2c3d-0000-4000-8000-000000000004"]])";
    // The expected scope text holds the kind and the tenant, user, device and execution session
    // ids in that order, but neither the invocation id nor the idempotency key; those go into the
    // entry key below.
    auto scope = journal_scope_id("openai_api", turn, TurnFamily::customer, checks);
    ASSERT_TRUE(scope);
    EXPECT_EQ(*scope, sha256_hex(scope_text));
    auto advisor = journal_scope_id("openai_api", turn, TurnFamily::question_advisor, checks);
    ASSERT_TRUE(advisor);
    std::string advisor_text = scope_text;
    // Offset 2 skips the opening bracket and quote, and 31 is the length of
    // "velmo-customer-journal-scope-v1", so only the tag is swapped: the advisor family's scope
    // differs from the customer one by its tag alone.
    advisor_text.replace(2, 31, "velmo-question-advisor-journal-scope-v1");
    EXPECT_EQ(*advisor, sha256_hex(advisor_text));

    // The entry key chains the scope's hex hash with the invocation id and the idempotency key
    // exactly as given, mixed case included.
    const std::string key_text = R"(["velmo-customer-turn-receipt-v1",")" + *scope +
                                 R"(","6f1c2b9a-0d4e-4f7a-9c3b-2a1e5d8f7b60","turn-0001-Idem"])";
    EXPECT_EQ(*journal_entry_key(*scope, turn), sha256_hex(key_text));
    // The request hash covers the kind and the whole turn written with sorted keys, so any change
    // to any field changes it.
    EXPECT_EQ(*journal_request_sha256("openai_api", turn),
              sha256_hex(R"(["openai_api",)" + write_json_sorted(turn) + "]"));
}

TEST(JournalScope, IdCaseFoldsButTheIdempotencyKeyDoesNot) {
    JournalBench bench;
    auto lower = bench.open(sample_turn());
    ASSERT_TRUE(lower);
    Json upper_ids = sample_turn();
    // Every id feeding the scope or entry key is upper-cased, while the idempotency key keeps its
    // case.
    for (const char* name : {"tenant_id", "user_id", "device_id", "execution_session_id", "invocation_id"})
        upper_ids[name] = upper(upper_ids[name].get<std::string>());
    auto upper_journal = bench.open(upper_ids);
    ASSERT_TRUE(upper_journal);
    // Equal folders and entry keys show the ids are case-folded before they are hashed.
    EXPECT_EQ(upper_journal->scope_folder(), lower->scope_folder());
    EXPECT_EQ(upper_journal->entry_key(), lower->entry_key());
    // The document itself differs, so its entries would not be taken for it.
    EXPECT_NE(upper_journal->request_sha256(), lower->request_sha256());

    Json other_key = sample_turn();
    // Only the idempotency key's case changes, which must give a new entry key inside the same
    // scope.
    other_key["idempotency_key"] = "TURN-0001-IDEM";
    auto other = bench.open(other_key);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->scope_folder(), lower->scope_folder());
    EXPECT_NE(other->entry_key(), lower->entry_key());

    auto codex = bench.open(sample_turn(), "codex_subscription");
    ASSERT_TRUE(codex);
    EXPECT_NE(codex->scope_folder(), lower->scope_folder());
    // The lower, upper and other-key opens share one scope and the second connector kind opens
    // another, hence exactly two stored keys.
    EXPECT_EQ(bench.keys.entries.size(), 2u);  // one key per scope
}

TEST(JournalScope, RequestHashFollowsMeaningNotLayout) {
    // The same members in another order and with extra spacing.
    const char* compact = R"({"a":1,"b":{"c":[1,2]},"tenant_id":"t"})";
    const char* spaced = " { \"tenant_id\" : \"t\", \"b\" : { \"c\" : [ 1 , 2 ] } , \"a\" : 1 } ";
    EXPECT_EQ(*journal_request_sha256("openai_api", *read_json(compact)),
              *journal_request_sha256("openai_api", *read_json(spaced)));
    // 1e2 is the binary64 100.0, 100 the integer: different documents.
    EXPECT_NE(*journal_request_sha256("openai_api", *read_json(R"({"n":1e2})")),
              *journal_request_sha256("openai_api", *read_json(R"({"n":100})")));
    // The integer-valued double is written as 100.0, which keeps it apart from the integer written
    // as 100.
    EXPECT_EQ(*journal_request_sha256("openai_api", *read_json(R"({"n":1e2})")),
              sha256_hex(std::string(R"(["openai_api",{"n":100.0}])")));
}

TEST(JournalScope, KindAndTurnChecksComeFirst) {
    JournalBench bench;
    Json advisor = sample_turn();
    advisor["connector_kind"] = "codex_subscription";
    struct Case { const char* name; std::string kind; Json turn; TurnFamily family; const char* code; };
    // An advisor open first needs its kind to equal the turn's own connector_kind and to be a turn
    // kind, and only then is the turn checked; for a customer open an unknown kind fails before
    // the turn's shape is looked at.
    const std::vector<Case> cases = {
        {"advisor kind differs from the turn's", "openai_api", advisor, TurnFamily::question_advisor,
         "connector_advisor_binding_invalid"},
        {"advisor kind fake_local", "fake_local", sample_turn(), TurnFamily::question_advisor,
         "connector_advisor_binding_invalid"},
        {"advisor turn without connector_kind", "openai_api", Json{{"tenant_id", "x"}}, TurnFamily::question_advisor,
         "connector_advisor_binding_invalid"},
        {"advisor turn failing its check", "codex_subscription", Json{{"connector_kind", "codex_subscription"}},
         TurnFamily::question_advisor, "connector_turn_contract_invalid"},
        {"customer kind fake_local", "fake_local", sample_turn(), TurnFamily::customer,
         "connector_interactive_runtime_unavailable"},
        {"customer turn failing its check", "openai_api", Json::array(), TurnFamily::customer,
         "connector_turn_contract_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the opener directly so each case supplies its own kind and family.
        EXPECT_EQ(code_of(open_turn_journal(c.kind, c.turn, c.family, bench.setting)), c.code);
    }
    // None of them reached the store or the disk.
    EXPECT_EQ(bench.keys.locks_taken, 0);
    // VELMO is the first folder made under local data, so its absence shows no folder was created
    // at all.
    EXPECT_FALSE(fs::exists(bench.local_data.path() / "VELMO"));
}

TEST(JournalScope, KeyAndFolderBelongTogether) {
    JournalBench bench;
    auto first = bench.open(sample_turn());
    ASSERT_TRUE(first);
    const fs::path folder = first->scope_folder();
    // Scope folders sit directly under the journal root.
    EXPECT_EQ(folder.parent_path(), bench.root());
    ASSERT_EQ(bench.keys.entries.size(), 1u);
    const auto& [entry_name, key] = *bench.keys.entries.begin();
    // The store entry name ties the key to its folder: a fixed prefix plus the folder's own name.
    EXPECT_EQ(entry_name, "customer-turn-journal-v1:" + folder.filename().string());
    EXPECT_EQ(key.size(), 32u);
    // The owner gets read, write and search; group and others get nothing.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    // Folder removed, key kept: the folder comes back under the same key.
    const auto stored = key;
    fs::remove_all(folder);
    ASSERT_TRUE(bench.open(sample_turn()));
    EXPECT_TRUE(fs::is_directory(folder));
    // The stored bytes are unchanged, so the existing key was reused rather than replaced.
    EXPECT_EQ(bench.keys.entries.begin()->second, stored);

    // Key lost, folder kept: refused, and no new key is made.
    bench.keys.entries.clear();
    EXPECT_EQ(code_of(bench.open(sample_turn())), "connector_journal_key_missing");
    EXPECT_TRUE(bench.keys.entries.empty());
    // Anything at all at the folder's path counts.
    fs::remove_all(folder);
    // A plain file at the folder's path blocks the open just as a folder would.
    std::ofstream(folder) << "x";
    EXPECT_EQ(code_of(bench.open(sample_turn())), "connector_journal_key_missing");
    fs::remove(folder);
    // A dangling symlink counts too, although the path it names does not exist.
    fs::create_symlink("/nonexistent", folder);
    EXPECT_EQ(code_of(bench.open(sample_turn())), "connector_journal_key_missing");
    fs::remove(folder);
    // With the path empty again and no key, the open starts the scope afresh and stores exactly
    // one new key.
    EXPECT_TRUE(bench.open(sample_turn()));
    EXPECT_EQ(bench.keys.entries.size(), 1u);
}

TEST(JournalScope, CreatedFoldersAreFlushedIntoTheirParents) {
    JournalBench bench;
    // Canonical, because recorded flushes name folders by their resolved paths, read back from the
    // open descriptor.
    const fs::path local = fs::canonical(bench.local_data.path());
    const fs::path velmo = local / "VELMO", receipts = velmo / std::string(kJournalFolderName);
    {
        FolderSyncFaults faults;
        auto opened = bench.open(sample_turn());
        ASSERT_TRUE(opened) << opened.error().text();
        // Each new folder is flushed into its parent: making VELMO flushes local data, making the
        // journal folder flushes VELMO, and making the scope folder flushes the journal folder, in
        // that order.
        EXPECT_EQ(faults.synced(), (std::vector<fs::path>{local, velmo, receipts}));
    }
    {
        // Folders that exist already are not flushed again.
        FolderSyncFaults faults;
        ASSERT_TRUE(bench.open(sample_turn()));
        EXPECT_TRUE(faults.synced().empty());
    }
}

TEST(JournalScope, ScopeFolderThatCannotBeMadeDurableIsNotKept) {
    JournalBench bench;
    const fs::path receipts = fs::canonical(bench.local_data.path()) / "VELMO" / std::string(kJournalFolderName);
    fs::path scope;
    {
        // Only flushes of the journal folder fail, and that is the flush which follows making the
        // scope folder.
        FolderSyncFaults faults(receipts);
        EXPECT_EQ(code_of(bench.open(sample_turn())), "connector_journal_io_failed");
        ASSERT_TRUE(fs::is_directory(receipts));
        EXPECT_TRUE(fs::is_empty(receipts)) << "the scope folder is removed again";
    }
    // The key was stored; the next open makes the folder anew, flushes it
    // into its parent, and keeps the key.
    ASSERT_EQ(bench.keys.entries.size(), 1u);
    const auto key = bench.keys.entries.begin()->second;
    FolderSyncFaults faults;
    auto opened = bench.open(sample_turn());
    ASSERT_TRUE(opened) << opened.error().text();
    // Only the journal folder is flushed now, since local data, VELMO and the journal folder
    // already exist.
    EXPECT_EQ(faults.synced(), (std::vector<fs::path>{receipts}));
    EXPECT_EQ(bench.keys.entries.begin()->second, key);
}

TEST(JournalScope, StoredKeyAndFolderFaults) {
    struct Case {
        const char* name;
        // Receives the bench, the scope folder made by the first open, and the name of its stored
        // key entry.
        std::function<void(JournalBench&, const fs::path& folder, const std::string& entry)> arrange;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"key of 31 bytes", [](JournalBench& b, auto&, auto& e) { b.keys.entries[e].resize(31); }, "connector_journal_invalid"},
        {"key of 33 bytes", [](JournalBench& b, auto&, auto& e) { b.keys.entries[e].resize(33); }, "connector_journal_invalid"},
        {"empty key", [](JournalBench& b, auto&, auto& e) { b.keys.entries[e].clear(); }, "connector_journal_invalid"},
        {"folder is a link to a directory",
         [](JournalBench& b, const fs::path& f, auto&) {
             // A symlink to a real directory is refused as invalid, unlike a file or a dangling
             // link, which give an IO failure.
             fs::remove_all(f);
             fs::create_directory(b.local_data.path() / "elsewhere");
             fs::create_directory_symlink(b.local_data.path() / "elsewhere", f);
         },
         "connector_journal_invalid"},
        {"folder is a file", [](JournalBench&, const fs::path& f, auto&) { fs::remove_all(f); std::ofstream(f) << "x"; },
         "connector_journal_io_failed"},
        {"folder is a dangling link",
         [](JournalBench&, const fs::path& f, auto&) { fs::remove_all(f); fs::create_symlink("/nonexistent", f); },
         "connector_journal_io_failed"},
        {"root is a file",
         [](JournalBench& b, const fs::path&, auto&) {
             // The whole journal root is replaced by a file, so no scope folder can be reached.
             fs::remove_all(b.root());
             std::ofstream(b.root()) << "x";
         },
         "connector_journal_io_failed"},
        {"store lock unavailable", [](JournalBench& b, auto&, auto&) { b.keys.lock_fails = true; },
         "credential_store_unavailable"},
        {"key read fails", [](JournalBench& b, auto&, auto&) { b.keys.read_fails = true; }, "credential_store_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bench per case keeps one case's faults out of the next.
        JournalBench bench;
        auto first = bench.open(sample_turn());
        ASSERT_TRUE(first);
        // The first open stored exactly one entry, so begin() is its name.
        c.arrange(bench, first->scope_folder(), bench.keys.entries.begin()->first);
        EXPECT_EQ(code_of(bench.open(sample_turn())), c.code);
    }
}

TEST(JournalScope, NewScopeKeyThatCannotBeWritten) {
    JournalBench bench;
    bench.keys.write_fails = true;
    EXPECT_EQ(code_of(bench.open(sample_turn())), "credential_store_unavailable");
    // A failed write leaves no entry and no journal root, which shows the new key is written
    // before any folder is made.
    EXPECT_TRUE(bench.keys.entries.empty());
    EXPECT_FALSE(fs::exists(bench.root()));
}

TEST(JournalScope, UnresolvableLocalDataFolder) {
    JournalBench bench;
    // A local-data lookup that yields no path is reported as an IO failure.
    bench.setting.local_data_folder = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(code_of(bench.open(sample_turn())), "connector_journal_io_failed");
}

}  // namespace
}  // namespace velmo

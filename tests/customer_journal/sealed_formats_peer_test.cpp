// The "CJ1" entry files and "CD1" delivery texts against a second
// implementation (tests/vectors/sealed_formats_peer.py, Python's
// cryptography): each side opens what the other sealed.

#include "common/sha256.h"
#include "customer_journal/journal_entry_file.h"
#include "customer_journal/journal_turn_state.h"
#include "customer_journal/sealed_delivery.h"
#include "journal_test_support.h"

#include <fstream>
#include <sstream>

namespace velmo {
namespace {

using namespace velmo::testing;
namespace fs = std::filesystem;

// Writes a completed journal entry and a sealed delivery text, then hands keys, names, expected
// plaintexts and both sealed forms to the Python peer script through a case file. After the script
// runs, the peer's own sealed outputs are opened here. read_text reads a whole file as raw bytes,
// so the peer's delivery text reaches open_customer_delivery unchanged. The journal is marked
// started, then completed, before anything is sealed.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SealedFormatsPeer, EachSideOpensWhatTheOtherSealed) {
    JournalBench bench;
    auto journal = bench.open(sample_turn());
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal_mark_started(*journal));
    // Long enough to pass through the writer's buffer several times, with
    // escapes and multi-byte characters across every cut.
    std::string text;
    while (text.size() < 300000) text += "Malta: 18% standard rate, \xc3\xa9, \"quoted\"\n";
    Json reply = sample_reply(text);
    ASSERT_TRUE(journal_mark_completed(*journal, reply));
    // The peer gets this name to find the sealed file in the scope folder, and the same name is
    // reused later to swap in the peer's file.
    const std::string entry = journal_entry_name(journal->entry_key(), JournalPhase::completed);
    // The peer needs the raw journal key as lowercase hex; this takes the first entry in the
    // bench's key store.
    const std::string journal_key = hex_lower(bench.keys.entries.begin()->second);

    // A separate store for the delivery key; its first entry is read back below and given to the
    // peer.
    MemoryKeyStore delivery_keys;
    const Json identity = {{"connectorKind", "openai_api"},
                           {"userId", "11111111-1111-4111-8111-111111111111"},
                           {"deviceId", "22222222-2222-4222-8222-222222222222"},
                           {"executionSessionId", "33333333-3333-4333-8333-333333333333"},
                           {"signingKeyId", "44444444-4444-4444-8444-444444444444"}};
    const Json value = {{"claimed", {{"task_id", "t"}, {"attempt", 1}}}, {"completed_at", "2026-12-14T10:00:00.000Z"}};
    auto sealed = seal_customer_delivery(delivery_keys, identity, value);
    ASSERT_TRUE(sealed);

    // journal_record and delivery_plaintext are the exact texts the peer should get after opening,
    // so both sides must agree byte for byte; journal_aad joins the entry key and the phase.
    const Json case_file = {
        {"journal_key_hex", journal_key},
        {"journal_aad", "velmo-customer-journal-v1/" + journal->entry_key() + "/completed"},
        {"journal_file", (journal->scope_folder() / entry).string()},
        {"journal_record", *journal_record_text("completed", journal->request_sha256(), &reply)},
        {"delivery_key_hex", hex_lower(delivery_keys.entries.begin()->second)},
        {"delivery_binding", *delivery_binding(identity)},
        {"delivery_text", *sealed},
        {"delivery_plaintext", write_json_sorted(value)},
    };
    const fs::path case_path = bench.local_data.path() / "case.json";
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the case file before the script reads it.
    std::ofstream(case_path) << write_json_sorted(case_file);
    const std::string command = "python3 '" + std::string(VELMO_SOURCE_DIR) + "/tests/vectors/sealed_formats_peer.py' '" +
                                case_path.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    // The peer's own "CJ1" file, under the entry's name, reads back here.
    fs::remove(journal->scope_folder() / entry);
    // copy_file with default options fails when the target exists, which is why the file is
    // removed first; the peer's files are named after case_path with .peer-cj1 and .peer-cd1
    // appended.
    fs::copy_file(case_path.string() + ".peer-cj1", journal->scope_folder() / entry);
    // This reads with this side's key and entry name, so the peer's file must decode as a
    // completed state whose reply equals the original.
    auto state = read_journal_state(*journal);
    ASSERT_TRUE(state) << state.error().text();
    ASSERT_TRUE(std::holds_alternative<JournalCompleted>(*state));
    EXPECT_TRUE(json_equal(std::get<JournalCompleted>(*state).reply, reply));

    // The peer's delivery text must open under the same key store and identity and give back the
    // original value.
    auto opened = open_customer_delivery(delivery_keys, identity, read_text(case_path.string() + ".peer-cd1"));
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(json_equal(*opened, value));
}

}  // namespace
}  // namespace velmo

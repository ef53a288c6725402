// Turn states and the operations on them: every transition and every code.

#include "common/json_reader.h"
#include "customer_journal/journal_entry_file.h"
#include "customer_journal/journal_turn_state.h"
#include "customer_journal/typed_canonical_encoding.h"
#include "journal_test_support.h"

#include <fstream>
#include <thread>

namespace velmo {
namespace {

using namespace velmo::testing;
namespace fs = std::filesystem;

// Starting states that put_in_state can build for a fresh turn. In completed_only, a completed
// entry is written directly with no started entry beside it, and the table in
// EveryOperationInEveryState expects every operation to answer connector_journal_invalid for it.
enum class Given { absent, started, completed, retired_null, retired_checksum, completed_only };

// Gives readable labels for SCOPED_TRACE, so a failing table row or case names its starting state.
// The final empty string is reached only for a value outside the six enumerators.
const char* given_name(Given s) {
    switch (s) {
    case Given::absent: return "absent";
    case Given::started: return "started";
    case Given::completed: return "completed";
    case Given::retired_null: return "retired without checksum";
    case Given::retired_checksum: return "retired with checksum";
    case Given::completed_only: return "completed file without started";
    }
    return "";
}

// Flattens the state variant into one comparable string. A retirement becomes "retired:" plus the
// stored checksum, or "retired:null" when none is stored. This is the same form retire_with
// produces, so one table column can hold both what a read reports and what a retirement returns.
std::string state_name(const TurnJournalState& state) {
    if (std::holds_alternative<JournalAbsent>(state)) return "absent";
    if (std::holds_alternative<JournalStarted>(state)) return "started";
    if (std::holds_alternative<JournalCompleted>(state)) return "completed";
    const auto& retired = std::get<JournalRetired>(state).retirement;
    return retired.response_checksum_sha256 ? "retired:" + *retired.response_checksum_sha256 : "retired:null";
}

// The names are sorted so comparisons against literal vectors do not depend on the order in which
// the directory is iterated.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Brings a fresh turn into a state through the operations themselves.
void put_in_state(const TurnJournal& journal, Given given) {
    // In retired_null, the turn is retired straight from absent. In retired_checksum, it is
    // retired from completed with no expected checksum, and the table shows the stored retirement
    // then carries the recorded reply's own checksum. In completed_only, write_journal_entry
    // bypasses journal_mark_completed, so no started entry exists.
    const Json reply = sample_reply();
    switch (given) {
    case Given::absent: break;
    case Given::started: EXPECT_TRUE(journal_mark_started(journal)); break;
    case Given::completed:
        EXPECT_TRUE(journal_mark_started(journal));
        EXPECT_TRUE(journal_mark_completed(journal, reply));
        break;
    case Given::retired_null: EXPECT_TRUE(retire_journal_turn(journal, std::nullopt)); break;
    case Given::retired_checksum:
        // Reuses the completed setup by recursion, so the retirement below starts from a turn with
        // a recorded reply.
        put_in_state(journal, Given::completed);
        EXPECT_TRUE(retire_journal_turn(journal, std::nullopt));
        break;
    case Given::completed_only: EXPECT_TRUE(write_journal_entry(journal, JournalPhase::completed, &reply)); break;
    }
}

class JournalTurnState : public ::testing::Test {
protected:
    TurnJournal open() {
        auto opened = bench.open(sample_turn());
        if (!opened) ADD_FAILURE() << opened.error().text();
        return std::move(*opened);
    }
    void prepare(const TurnJournal& journal, Given given) { put_in_state(journal, given); }
    // Gives the checksum of the standard sample reply as the journal computes it. The first test
    // pins this value to the typed canonical checksum of the reply's "content" member alone.
    std::string checksum() const { return *journal_response_checksum(sample_reply()); }

    JournalBench bench;
};

TEST_F(JournalTurnState, ReplyChecksumIsTheTypedChecksumOfTheContent) {
    EXPECT_EQ(checksum(), *typed_canonical_checksum(sample_reply()["content"]));
    // A reply with no "content" member has nothing to checksum, so the checksum itself fails with
    // connector_journal_invalid.
    EXPECT_EQ(code_of(journal_response_checksum(Json{{"input_tokens", 1}})), "connector_journal_invalid");
}

TEST_F(JournalTurnState, EveryOperationInEveryState) {
    const std::string right = checksum();
    // The value has 64 characters, all in hex form, so it passes the shape checks and reaches the
    // comparison, giving a mismatch. Malformed values, such as those in RetirementChecks, are
    // refused as invalid before any comparison.
    const std::string wrong = std::string(63, '0') + "1";
    const std::string inv = "connector_journal_invalid";
    const std::string uncertain = "connector_provider_outcome_uncertain";
    const std::string conflict = "connector_journal_conflict";
    const std::string mismatch = "connector_delivery_checksum_mismatch";
    const std::string retired = "connector_turn_retired";

    struct Row {
        Given setup;
        // Each column below holds either a state string or an error code, with "ok" for success.
        // For example, the completed row expects retire_null to give "retired:" plus the right
        // checksum, because retiring without an expected checksum still stores the recorded
        // reply's checksum. A started row gives a mismatch for the right checksum because no reply
        // is recorded yet.
        std::string state;  // what read_journal_state gives
        std::string mark_started, complete_same, complete_other, assert_absent, recover, retire_null, retire_right,
            retire_wrong;
    };
    const std::vector<Row> rows = {
        {Given::absent, "absent", "ok", conflict, conflict, "ok", "none", "retired:null", mismatch, mismatch},
        {Given::started, "started", uncertain, "ok", "ok", uncertain, uncertain, "retired:null", mismatch, mismatch},
        {Given::completed, "completed", uncertain, "ok", conflict, "connector_provider_response_recorded", "reply",
         "retired:" + right, "retired:" + right, mismatch},
        {Given::retired_null, "retired:null", uncertain, conflict, conflict, retired, retired, "retired:null", mismatch,
         mismatch},
        {Given::retired_checksum, "retired:" + right, uncertain, conflict, conflict, retired, retired,
         "retired:" + right, "retired:" + right, mismatch},
        {Given::completed_only, inv, inv, inv, inv, inv, inv, inv, inv, inv},
    };

    // A second, different reply. It makes a conflict wherever the sample reply is already
    // recorded, and also on absent or retired turns.
    Json other_reply = sample_reply("another answer");
    for (const Row& row : rows) {
        SCOPED_TRACE(given_name(row.setup));
        // Each operation gets its own bench, so no operation sees files left by another operation
        // of the same row. The state built by put_in_state is therefore the only history each
        // operation sees.
        auto run = [&](auto&& op) {
            // Each operation starts from a fresh folder in the row's state.
            JournalBench fresh;
            auto journal = fresh.open(sample_turn());
            EXPECT_TRUE(journal.has_value());
            put_in_state(*journal, row.setup);
            return op(*journal);
        };
        // A failed read is turned into its error text, so the completed_only row can expect the
        // invalid code in its state column.
        auto state_of = [](const TurnJournal& j) {
            auto s = read_journal_state(j);
            return s ? state_name(*s) : s.error().text();
        };
        // This takes the expected checksum and returns the operation that run() calls. The
        // operation renders success in state_name's "retired:..." form so both kinds of result
        // compare as strings.
        auto retire_with = [&](std::optional<std::string> expected) {
            return [expected](const TurnJournal& j) {
                auto r = retire_journal_turn(j, expected);
                if (!r) return r.error().text();
                return std::string("retired:") + (r->response_checksum_sha256 ? *r->response_checksum_sha256 : "null");
            };
        };
        EXPECT_EQ(run(state_of), row.state);
        EXPECT_EQ(run([](const TurnJournal& j) { return code_of(journal_mark_started(j)); }), row.mark_started);
        EXPECT_EQ(run([](const TurnJournal& j) { return code_of(journal_mark_completed(j, sample_reply())); }),
                  row.complete_same);
        EXPECT_EQ(run([&](const TurnJournal& j) { return code_of(journal_mark_completed(j, other_reply)); }),
                  row.complete_other);
        EXPECT_EQ(run([](const TurnJournal& j) { return code_of(assert_journal_entry_absent(j)); }), row.assert_absent);
        EXPECT_EQ(run([](const TurnJournal& j) {
                      auto r = recover_journal_reply(j);
                      if (!r) return r.error().text();
                      if (!*r) return std::string("none");
                      // Compares the recovered reply with the parsed sample reply. "other" would
                      // mean a reply was recovered that differs from the one recorded by
                      // put_in_state.
                      return **r == *parse_provider_reply_object(sample_reply()) ? std::string("reply") : std::string("other");
                  }),
                  row.recover);
        EXPECT_EQ(run(retire_with(std::nullopt)), row.retire_null);
        EXPECT_EQ(run(retire_with(right)), row.retire_right);
        EXPECT_EQ(run(retire_with(wrong)), row.retire_wrong);
    }
}

// Walks one turn through started, completed and retired, and checks the folder after each step.
// Retirement leaves only the .retired file and removes both earlier entries.
TEST_F(JournalTurnState, TransitionsLeaveTheFilesOfTheirState) {
    TurnJournal journal = open();
    const std::string key = journal.entry_key();
    const fs::path folder = journal.scope_folder();
    ASSERT_TRUE(journal_mark_started(journal));
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{key + ".started"}));
    ASSERT_TRUE(journal_mark_completed(journal, sample_reply()));
    // Recording the same reply again succeeds and writes nothing.
    ASSERT_TRUE(journal_mark_completed(journal, sample_reply()));
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{key + ".completed", key + ".started"}));
    // Passing the right checksum succeeds here. The retirement stores and returns the recorded
    // reply's checksum.
    auto retirement = retire_journal_turn(journal, checksum());
    ASSERT_TRUE(retirement);
    EXPECT_EQ(retirement->response_checksum_sha256, checksum());
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{key + ".retired"}));
    // The modification time is kept so the repeated retirement below can be shown to leave the
    // file untouched.
    const auto written = fs::last_write_time(folder / (key + ".retired"));
    // Retiring again returns the stored checksum and writes nothing new.
    auto again = retire_journal_turn(journal, checksum());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *retirement);
    EXPECT_EQ(fs::last_write_time(folder / (key + ".retired")), written);
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{key + ".retired"}));
}

// A retirement from the absent state stores an explicit null checksum. After it, a start is
// refused as uncertain and an absence check reports the retirement.
TEST_F(JournalTurnState, RetiringWithoutReplyBlocksEveryLaterStart) {
    TurnJournal journal = open();
    auto retirement = retire_journal_turn(journal, std::nullopt);
    ASSERT_TRUE(retirement);
    EXPECT_FALSE(retirement->response_checksum_sha256.has_value());
    // The record keeps the member with a JSON null rather than leaving it out.
    // MalformedRetirementRecordIsInvalid shows that an object missing the member is refused on
    // read.
    EXPECT_EQ(retirement->to_json().dump(), R"({"response_checksum_sha256":null})");
    EXPECT_EQ(code_of(journal_mark_started(journal)), "connector_provider_outcome_uncertain");
    EXPECT_EQ(code_of(assert_journal_entry_absent(journal)), "connector_turn_retired");
}

TEST_F(JournalTurnState, NumberKindsMatterWhenAReplyIsRecordedTwice) {
    TurnJournal journal = open();
    ASSERT_TRUE(journal_mark_started(journal));
    Json reply = sample_reply();
    // The value is stored as the integer 1, so the float 1.0 below is a different value to the
    // typed checksum even though the two compare equal as numbers.
    reply["content"]["value"] = 1;
    ASSERT_TRUE(journal_mark_completed(journal, reply));
    Json as_float = reply;
    as_float["content"]["value"] = 1.0;
    EXPECT_EQ(code_of(journal_mark_completed(journal, as_float)), "connector_journal_conflict");
    // Member order is no difference.
    Json reordered = Json::object();
    std::vector<std::string> names;
    for (auto& [name, value] : reply.items()) names.push_back(name);
    std::reverse(names.begin(), names.end());
    for (const auto& name : names) reordered[name] = reply[name];
    EXPECT_EQ(code_of(journal_mark_completed(journal, reordered)), "ok");
}

// Recording checks only the content's checksum, so an extra top-level member is accepted. Recovery
// parses the record as a provider reply, and that parse refuses the extra member. The raw-value
// recovery still returns the stored object unchanged.
TEST_F(JournalTurnState, RecordedObjectThatIsNoProviderReplyCannotBeRecovered) {
    TurnJournal journal = open();
    ASSERT_TRUE(journal_mark_started(journal));
    Json reply = sample_reply();
    reply["surplus"] = true;
    ASSERT_TRUE(journal_mark_completed(journal, reply));
    EXPECT_EQ(code_of(recover_journal_reply(journal)), "connector_journal_invalid");
    auto raw = recover_journal_reply_value(journal);
    ASSERT_TRUE(raw && *raw);
    EXPECT_TRUE(json_equal(**raw, reply));
}

// Null, array, string and number replies are each refused. The folder still holds only the
// .started entry, so none of the refusals wrote anything.
TEST_F(JournalTurnState, ReplyToRecordMustBeAnObject) {
    TurnJournal journal = open();
    ASSERT_TRUE(journal_mark_started(journal));
    for (const Json& reply : {Json(nullptr), Json::array(), Json("text"), Json(1)})
        EXPECT_EQ(code_of(journal_mark_completed(journal, reply)), "connector_journal_invalid");
    EXPECT_EQ(folder_names(journal.scope_folder()).size(), 1u);
}

// Shape rules for an expected checksum: upper-case hex and a 63-character value are invalid. A
// well-formed value that differs from the recorded one in a single character is a mismatch.
TEST_F(JournalTurnState, RetirementChecks) {
    TurnJournal journal = open();
    prepare(journal, Given::completed);
    std::string upper = checksum();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, checksum());
    EXPECT_EQ(code_of(retire_journal_turn(journal, upper)), "connector_journal_invalid");
    EXPECT_EQ(code_of(retire_journal_turn(journal, checksum().substr(1))), "connector_journal_invalid");
    std::string one_off = checksum();
    // Switches between '0' and '1', so the character always changes, whatever the checksum holds
    // at that position.
    one_off[10] = one_off[10] == '0' ? '1' : '0';
    EXPECT_EQ(code_of(retire_journal_turn(journal, one_off)), "connector_delivery_checksum_mismatch");
    // Nothing was written or removed by the refused retirements.
    EXPECT_EQ(folder_names(journal.scope_folder()).size(), 2u);
    EXPECT_TRUE(std::holds_alternative<JournalCompleted>(*read_journal_state(journal)));
}

TEST_F(JournalTurnState, ReplyWithoutAResponseChecksumIsNeverRecorded) {
    // Recorded, such a reply could be retired neither with a checksum nor
    // without one: the turn would be stuck for ever. Refused, the turn stays
    // started and a retirement without a checksum settles it.
    Json big = sample_reply();
    // The test treats this count as outside the range the content checksum accepts. The no_content
    // reply below fails for lack of content instead.
    big["content"] = Json{{"count", std::uint64_t{9007199254740993ULL}}};
    Json no_content = sample_reply();
    no_content.erase("content");
    // Each reply gets its own bench, and the turn is marked started before the refused completion.
    for (const Json& reply : {big, no_content}) {
        JournalBench bench;
        auto journal = bench.open(sample_turn());
        ASSERT_TRUE(journal && journal_mark_started(*journal));
        EXPECT_EQ(code_of(journal_mark_completed(*journal, reply)), "connector_journal_invalid");
        EXPECT_TRUE(std::holds_alternative<JournalStarted>(*read_journal_state(*journal)));
        auto retired = retire_journal_turn(*journal, std::nullopt);
        ASSERT_TRUE(retired) << retired.error().text();
        EXPECT_EQ(retired->response_checksum_sha256, std::nullopt);
    }
}

// The content check and the record's own faults keep their places: a
// content without a checksum is refused before the state is read, wherever
// it sits and whatever else the reply holds; a reply no record text can be
// written for is refused by the write of a started turn and, like any other
// different reply, is a conflict for a completed one. Numbers outside the
// content are not the checksum's business.
TEST_F(JournalTurnState, ContentCheckAndRecordFaultsKeepTheirPlaces) {
    // Copies the sample reply and applies one change to it, so each case differs from the sample
    // in one respect only.
    auto with = [](auto change) {
        Json reply = sample_reply();
        change(reply);
        return reply;
    };
    // The large integer sits two arrays deep inside the content. This shows the content check
    // walks nested arrays, not only top-level members.
    const Json big_deep = with([](Json& r) { r["content"] = Json{{"rows", Json::array({1, Json::array({std::uint64_t{9007199254740992ULL}})})}}; });
    // The negative of the bound is refused just like the positive one.
    const Json negative = with([](Json& r) { r["content"] = Json{{"n", std::int64_t{-9007199254740992LL}}}; });
    // The case list calls this an integral float. It is refused like the large integers.
    const Json huge_float = with([](Json& r) { r["content"] = Json{{"x", 1e300}}; });
    const Json not_finite = with([](Json& r) { r["content"] = Json{{"x", std::nan("")}}; });
    // "a_note" is written before "content", so the walk meets its fault first.
    const Json big_and_bad_text = with([](Json& r) {
        r["content"] = Json{{"n", std::uint64_t{9007199254740992ULL}}};
        r["a_note"] = "\xFF";
    });
    // On a started turn, this text fault makes the write fail with invalid. On a completed turn,
    // it is only a different reply, so the answer is conflict.
    const Json bad_text = with([](Json& r) { r["a_note"] = "\xFF"; });
    // The large number sits outside "content", so recording succeeds and the turn becomes
    // completed.
    const Json big_outside = with([](Json& r) { r["z_count"] = std::uint64_t{9007199254740993ULL}; });
    struct Case {
        const char* name;
        // The reference binds to the named replies above, which outlive the case array.
        const Json& reply;
        Given given;
        const char* code;
        const char* state_after;
    };
    const Case cases[] = {
        {"content number deep in arrays", big_deep, Given::started, "connector_journal_invalid", "started"},
        {"negative bound", negative, Given::started, "connector_journal_invalid", "started"},
        {"integral float", huge_float, Given::started, "connector_journal_invalid", "started"},
        {"not finite", not_finite, Given::started, "connector_journal_invalid", "started"},
        {"content number after a text fault", big_and_bad_text, Given::started, "connector_journal_invalid", "started"},
        {"content number on a completed turn", big_deep, Given::completed, "connector_journal_invalid", "completed"},
        {"content number after a text fault, completed turn", big_and_bad_text, Given::completed,
         "connector_journal_invalid", "completed"},
        {"text fault on a started turn", bad_text, Given::started, "connector_journal_invalid", "started"},
        {"text fault on a completed turn", bad_text, Given::completed, "connector_journal_conflict", "completed"},
        {"large number outside the content", big_outside, Given::started, "ok", "completed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalBench bench;
        auto journal = bench.open(sample_turn());
        ASSERT_TRUE(journal);
        // Each case starts from its own fresh bench in the given state. The check after the
        // operation shows that a refused completion leaves the state unchanged.
        put_in_state(*journal, c.given);
        EXPECT_EQ(code_of(journal_mark_completed(*journal, c.reply)), c.code);
        EXPECT_EQ(state_name(*read_journal_state(*journal)), c.state_after);
    }
}

// The state is read before the reply is checked, but a refused content is
// still what the caller hears when the read fails as well.
TEST_F(JournalTurnState, RefusedContentIsAnsweredBeforeAFailedRead) {
    JournalBench bench;
    auto journal = bench.open(sample_turn());
    ASSERT_TRUE(journal);
    put_in_state(*journal, Given::started);
    // A started file that opens as a journal file but was sealed by no key.
    std::ofstream(journal->scope_folder() / journal_entry_name(journal->entry_key(), JournalPhase::started))
        << "CJ1" << std::string(40, 'x');
    // The refused content is answered with invalid even though reading the corrupt started file
    // would fail. The normal reply after it shows that the read does fail, with
    // connector_journal_authentication_failed.
    Json refused = sample_reply();
    refused["content"] = Json{{"n", std::uint64_t{9007199254740992ULL}}};
    EXPECT_EQ(code_of(journal_mark_completed(*journal, refused)), "connector_journal_invalid");
    EXPECT_EQ(code_of(journal_mark_completed(*journal, sample_reply())), "connector_journal_authentication_failed");
}

TEST_F(JournalTurnState, ContentOutsideTheSafeNumberRangeCannotBeRetired) {
    // A completed entry that holds such content all the same (written below
    // the operations) is refused by the retirement.
    TurnJournal journal = open();
    ASSERT_TRUE(journal_mark_started(journal));
    Json reply = sample_reply();
    reply["content"] = Json{{"count", std::uint64_t{9007199254740993ULL}}};
    // Writing the entry directly bypasses the content check in journal_mark_completed. The
    // retirement still computes the recorded content's checksum, and refuses because it cannot.
    ASSERT_TRUE(write_journal_entry(journal, JournalPhase::completed, &reply));
    EXPECT_EQ(code_of(retire_journal_turn(journal, std::nullopt)), "connector_journal_invalid");
}

// A reply whose content nests as deep as an outside document may (and one
// level less) is recorded, read back and retired: the reply object and the
// entry record around it add levels of their own.
TEST_F(JournalTurnState, DeepestContentIsRecordedReadBackAndRetired) {
    // Runs at the maximum depth and one level less. Each depth gets a fresh bench and a fresh
    // turn.
    for (std::size_t depth : {kJsonMaxDepth - 1, kJsonMaxDepth}) {
        SCOPED_TRACE(depth);
        // depth - 1 brackets around one object give exactly depth levels. For example, depth 3
        // gives [[{"leaf":1}]].
        const std::string text = std::string(depth - 1, '[') + "{\"leaf\":1}" + std::string(depth - 1, ']');
        // read_json accepting this text shows the content is within the limit a document read from
        // outside may have.
        auto content = read_json(text);
        ASSERT_TRUE(content) << content.error().message;
        ProviderReply reply;
        reply.content = std::move(*content);
        reply.input_tokens = 3;

        JournalBench bench;
        auto journal = bench.open(sample_turn());
        ASSERT_TRUE(journal && journal_mark_started(*journal));
        // Any result other than "ok" here means the levels added by the entry record pushed the
        // deepest content past a limit.
        ASSERT_EQ(code_of(journal_mark_completed(*journal, provider_reply_to_value(reply))), "ok");
        auto recovered = recover_journal_reply(*journal);
        ASSERT_TRUE(recovered && *recovered) << code_of(recovered);
        EXPECT_EQ(**recovered, reply);
        // The expected checksum is computed from the content alone, matching what retirement
        // stores.
        const std::string checksum = *typed_canonical_checksum(reply.content);
        auto retired = retire_journal_turn(*journal, checksum);
        ASSERT_TRUE(retired) << retired.error().text();
        EXPECT_EQ(retired->response_checksum_sha256, checksum);
    }
}

// A retired entry decides the state even when a corrupt started file sits beside it. Retiring
// again succeeds and removes that started file.
TEST_F(JournalTurnState, RetiredEntryWinsOverACorruptStartedFile) {
    TurnJournal journal = open();
    prepare(journal, Given::retired_null);
    const fs::path started = journal.scope_folder() / journal_entry_name(journal.entry_key(), JournalPhase::started);
    std::ofstream(started) << "not a journal file";
    EXPECT_EQ(state_name(*read_journal_state(journal)), "retired:null");
    ASSERT_TRUE(retire_journal_turn(journal, std::nullopt));
    EXPECT_FALSE(fs::exists(started));
}

TEST_F(JournalTurnState, MalformedRetirementRecordIsInvalid) {
    // Each value is written as a retirement record directly: an empty object, upper-case hex, 63
    // characters, a number, an extra member and a bare null. Reading the state refuses every one
    // of them as invalid.
    for (const Json& reply : {Json::object(), Json{{"response_checksum_sha256", std::string(64, 'A')}},
                              Json{{"response_checksum_sha256", std::string(63, 'a')}},
                              Json{{"response_checksum_sha256", 1}},
                              Json{{"response_checksum_sha256", nullptr}, {"extra", 1}}, Json(nullptr)}) {
        SCOPED_TRACE(reply.dump());
        JournalBench fresh;
        auto journal = fresh.open(sample_turn());
        // Each record gets a fresh bench, so only the retired entry is present when the state is
        // read.
        ASSERT_TRUE(journal && write_journal_entry(*journal, JournalPhase::retired, &reply));
        EXPECT_EQ(code_of(read_journal_state(*journal)), "connector_journal_invalid");
    }
}

TEST_F(JournalTurnState, CleanUpRemovesOnlyThisTurnsLeftovers) {
    TurnJournal journal = open();
    prepare(journal, Given::completed);
    const std::string key = journal.entry_key();
    // A different well-formed entry key. Files named with it belong to another turn and must
    // survive this turn's retirement.
    const std::string other_key = std::string(64, 'e');
    // Only leftovers of this key's started and completed writes, with a 32-character hex part and
    // ending exactly in ".tmp", are removed.
    const std::vector<std::string> removed = {"." + key + ".started.0123456789abcdef0123456789abcdef.tmp",
                                              "." + key + ".completed.0123456789abcdef0123456789abcdef.tmp"};
    // Kept files include: a leftover of a retired write, another key's files, and wrong suffixes
    // such as ".bak", "completedx" and a trailing ".x". A short hex part and a name that is not
    // readable text are also kept.
    const std::vector<std::string> kept = {"." + key + ".retired.0123456789abcdef0123456789abcdef.tmp",
                                           "." + other_key + ".started.0123456789abcdef0123456789abcdef.tmp",
                                           other_key + ".started",
                                           key + ".started.bak",
                                           key + ".completedx",
                                           "." + key + ".started.0123.tmp.x",
                                           std::string("\xff\xfe") + ".tmp"};
    for (const auto& name : removed) std::ofstream(journal.scope_folder() / name) << "x";
    for (const auto& name : kept) std::ofstream(journal.scope_folder() / name) << "x";
    ASSERT_TRUE(retire_journal_turn(journal, checksum()));
    std::vector<std::string> expected = kept;
    // The retirement itself adds this file. Everything in the kept list stays as it was.
    expected.push_back(key + ".retired");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_names(journal.scope_folder()), expected);
}

TEST_F(JournalTurnState, MalformedJournalIdentifiersAreRefusedBeforeAnyRead) {
    TurnJournal good = open();
    prepare(good, Given::started);
    // Any 32-byte key will do here. The test only needs a handle that the constructor accepts.
    auto key = AesGcmKey::from_bytes(std::vector<std::uint8_t>(32, 7));
    std::error_code error;
    auto folder = platform::DirectoryFd::open_no_follow(good.scope_folder(), error);
    // The entry key ends in 'G', which is not a lowercase hex digit. The handle points at a folder
    // that holds a valid started entry, yet both calls below refuse it as invalid.
    TurnJournal bad(good.scope_folder(), std::move(*folder), *key, good.entry_key().substr(0, 63) + "G",
                    good.request_sha256());
    EXPECT_EQ(code_of(read_journal_state(bad)), "connector_journal_invalid");
    EXPECT_EQ(code_of(retire_journal_turn(bad, std::nullopt)), "connector_journal_invalid");
}

TEST_F(JournalTurnState, ConcurrentOperationsOnOneTurn) {
    // Races between threads of this process, many rounds each.
    for (int round = 0; round < 40; ++round) {
        JournalBench fresh;
        auto a = fresh.open(sample_turn());
        auto b = fresh.open(sample_turn());
        ASSERT_TRUE(a && b);
        Status first, second;
        std::thread t1([&] { first = journal_mark_started(*a); });
        std::thread t2([&] { second = journal_mark_started(*b); });
        t1.join();
        t2.join();
        // Exactly one start wins; the other sees the entry or loses the race.
        ASSERT_NE(first.has_value(), second.has_value());
        const std::string loser = first ? code_of(second) : code_of(first);
        EXPECT_TRUE(loser == "connector_provider_outcome_uncertain" || loser == "connector_journal_conflict") << loser;

        // Equal completions both succeed.
        std::thread c1([&] { first = journal_mark_completed(*a, sample_reply()); });
        std::thread c2([&] { second = journal_mark_completed(*b, sample_reply()); });
        c1.join();
        c2.join();
        EXPECT_TRUE(first && second);

        // Two retirements: both end with the same checksum or one conflicts.
        Result<Retirement> r1 = fail(error_connector_journal_invalid()), r2 = r1;
        std::thread d1([&] { r1 = retire_journal_turn(*a, std::nullopt); });
        std::thread d2([&] { r2 = retire_journal_turn(*b, std::nullopt); });
        d1.join();
        d2.join();
        ASSERT_TRUE(r1 || r2);
        if (r1 && r2) EXPECT_EQ(*r1, *r2);
        else EXPECT_EQ(r1 ? code_of(r2) : code_of(r1), "connector_journal_conflict");
        // The only file left is the .retired entry. No started or completed file and no temporary
        // file remains.
        EXPECT_EQ(folder_names(a->scope_folder()).size(), 1u);
    }
}

// A retirement that runs after a read found the started entry and before it
// opened it: the read answers with the retirement, not with the lost file.
TEST_F(JournalTurnState, ARetirementBetweenTheChecksOfAReadIsWhatTheReadSees) {
    TurnJournal reader = open();
    TurnJournal retirer = open();
    prepare(reader, Given::completed);
    // The read observer is a plain function pointer, so the retiring handle is passed through a
    // static slot. The exchange clears the slot, so the retirement runs at most once. It runs only
    // when the read reaches a name ending in ".started". At any other name, the slot is restored
    // for a later call.
    struct Retire {
        static TurnJournal*& journal() {
            static TurnJournal* value = nullptr;
            return value;
        }
        static void observe(const platform::DirectoryFd&, const std::string& name) {
            TurnJournal* retiring = std::exchange(journal(), nullptr);
            if (retiring == nullptr || !name.ends_with(".started")) {
                if (retiring != nullptr) journal() = retiring;
                return;
            }
            ASSERT_TRUE(retire_journal_turn(*retiring, std::nullopt));
        }
    };
    Retire::journal() = &retirer;
    // The observer is cleared right after the read, so no other test runs with it installed.
    set_journal_read_observer(&Retire::observe);
    auto state = read_journal_state(reader);
    set_journal_read_observer(nullptr);
    // A slot still holding the handle would mean the observer never saw the started entry.
    EXPECT_EQ(Retire::journal(), nullptr) << "the retirement did not run";
    ASSERT_TRUE(state) << code_of(state);
    const auto* retired = std::get_if<JournalRetired>(&*state);
    ASSERT_NE(retired, nullptr);
    // The read reports the retirement, carrying the checksum of the reply recorded before it,
    // rather than a failure over the removed started file.
    EXPECT_EQ(retired->retirement.response_checksum_sha256, checksum());
}

// Two handles race to record different replies after one start. One succeeds and the other gets a
// conflict. The stored reply is always the winner's.
TEST_F(JournalTurnState, DifferentConcurrentCompletionsKeepTheFirst) {
    for (int round = 0; round < 40; ++round) {
        JournalBench fresh;
        auto a = fresh.open(sample_turn());
        auto b = fresh.open(sample_turn());
        ASSERT_TRUE(a && b && journal_mark_started(*a));
        Status first, second;
        std::thread t1([&] { first = journal_mark_completed(*a, sample_reply("one")); });
        std::thread t2([&] { second = journal_mark_completed(*b, sample_reply("two")); });
        t1.join();
        t2.join();
        ASSERT_NE(first.has_value(), second.has_value());
        EXPECT_EQ(first ? code_of(second) : code_of(first), "connector_journal_conflict");
        auto state = read_journal_state(*a);
        ASSERT_TRUE(state);
        const Json& recorded = std::get<JournalCompleted>(*state).reply;
        // The winner is read from the statuses, so the check holds whichever thread wrote first.
        EXPECT_TRUE(json_equal(recorded, sample_reply(first ? "one" : "two")));
    }
}

}  // namespace
}  // namespace velmo

// Session resolution and binding: one table over the resolution's edge
// cases, the exchange lookup, the home test and the per-session turn check.

#include "sidecar_sessions/codex_session_resolution.h"
#include "common/json_reader.h"
#include "customer_turn/customer_turn_contract.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace velmo::codex {
namespace {

// Builds a customer turn with fixed tenant, user, device and "customer_managed" funding. The
// defaults s1 and m1 are the execution session and model behind the binding b1 used in the
// resolution table, so passing another execution session, model or case gives a turn that the
// table expects to be refused or rebound.
Json customer(const std::string& case_id, const std::string& invocation, const std::string& role,
              const std::string& execution_session = "s1", const std::string& model = "m1") {
    return {{"contract_version", "velmo-customer-responses-turn-v1"},
            {"tenant_id", "t"},
            {"user_id", "u"},
            {"device_id", "d"},
            {"execution_session_id", execution_session},
            {"requested_model_identifier", model},
            {"funding_source", "customer_managed"},
            {"case_id", case_id},
            {"invocation_id", invocation},
            {"role", role}};
}

// Builds an advisor turn with the same fixed identity fields as customer(), keyed by assessment_id
// and without a role member. The resolution table still expects its entry to be listed with the
// role "advisor".
Json advisor(const std::string& assessment, const std::string& invocation) {
    return {{"contract_version", "question-suitability-advisor-v1"},
            {"tenant_id", "t"},
            {"user_id", "u"},
            {"device_id", "d"},
            {"execution_session_id", "s1"},
            {"requested_model_identifier", "m1"},
            {"funding_source", "customer_managed"},
            {"assessment_id", assessment},
            {"invocation_id", invocation}};
}

// The turn is taken by value, so with() returns a changed copy and leaves the base untouched. Each
// row can therefore derive a malformed or variant turn, such as a non-string case_id, from one
// base turn.
Json with(Json turn, const char* name, Json value) {
    turn[name] = std::move(value);
    return turn;
}

// A live session seeded into the state before resolution. Only invocation_id and role reach
// state.sessions; name exists so expectations can refer to the exact shared_ptr.
struct Entry {
    std::string name;  // names the session in expectations
    std::string invocation_id;
    std::string role;
};

// One resolution case. entries, key, binding and flag seed a fresh CodexRuntimeStateData; turn is
// the input; the remaining members are checked after resolve_codex_session, whether it succeeded
// or refused.
struct Row {
    const char* name;
    std::vector<Entry> entries;
    // The session_key before resolution, formed as "case:<case_id>" or
    // "assessment:<assessment_id>".
    std::optional<std::string> key;
    std::optional<Json> binding;
    // Seeds state.cleanup_unconfirmed, which the table expects to refuse even a turn that would
    // otherwise reuse its session.
    bool flag;
    Json turn;
    // Expectations: a code, or the session ("new" or an entry's name), the
    // sessions taken out, and the list, key and binding afterwards.
    std::string outcome;
    // Entry names expected in sessions_to_close, compared index by index, so their order matters.
    std::vector<std::string> to_close;
    // Compared in order, so the table also fixes where a new session is appended: after the
    // sessions that stay.
    std::vector<std::pair<std::string, std::string>> list_after;  // (invocation, role)
    std::optional<std::string> key_after;
    std::optional<Json> binding_after;
};

// The state is checked after every row, including refused ones, so each refusal also proves that
// the sessions, key and binding were left exactly as seeded.
TEST(CodexSessionResolution, EdgeCases) {
    // The expected bindings are built from invocation "x" and role "owner". Rows then expect b1
    // unchanged after turns with invocations A to D and other roles, which shows the binding keeps
    // neither invocation nor role. b2 uses s2 because the rebinding row's turn does.
    const Json b1 = runtime_binding_from_turn(customer("c1", "x", "owner"));
    const Json b2 = runtime_binding_from_turn(customer("c2", "x", "owner", "s2"));
    const Json ba = runtime_binding_from_turn(advisor("a1", "x"));
    using L = std::vector<std::pair<std::string, std::string>>;
    // By these rows, a case holds at most two sessions: owner on one side, preparer or reviewer on
    // the other. A reviewer replaces a preparer, and a new owner replaces the owner. A second
    // preparer/reviewer pair leaves an owner no room. Any change of case or kind closes every live
    // session and rebinds.
    const Row rows[] = {
        {"first turn creates and records", {}, std::nullopt, std::nullopt, false, customer("c1", "A", "owner"),
         "new", {}, L{{"A", "owner"}}, "case:c1", b1},
        {"same invocation and role reuses", {{"SA", "A", "owner"}}, "case:c1", b1, false, customer("c1", "A", "owner"),
         "SA", {}, L{{"A", "owner"}}, "case:c1", b1},
        {"same invocation, other role", {{"SA", "A", "owner"}}, "case:c1", b1, false, customer("c1", "A", "preparer"),
         "connector_codex_session_binding_mismatch", {}, L{{"A", "owner"}}, "case:c1", b1},
        {"reviewer evicts the preparer", {{"SA", "A", "owner"}, {"SB", "B", "preparer"}}, "case:c1", b1, false,
         customer("c1", "C", "reviewer"), "new", {"SB"}, L{{"A", "owner"}, {"C", "reviewer"}}, "case:c1", b1},
        {"new owner evicts the owner", {{"SA", "A", "owner"}, {"SB", "B", "preparer"}}, "case:c1", b1, false,
         customer("c1", "D", "owner"), "new", {"SA"}, L{{"B", "preparer"}, {"D", "owner"}}, "case:c1", b1},
        {"preparer joins the owner", {{"SA", "A", "owner"}}, "case:c1", b1, false, customer("c1", "B", "preparer"), "new",
         {}, L{{"A", "owner"}, {"B", "preparer"}}, "case:c1", b1},
        {"another case takes everything out and rebinds", {{"SA", "A", "owner"}, {"SB", "B", "preparer"}}, "case:c1", b1,
         false, customer("c2", "E", "owner", "s2"), "new", {"SA", "SB"}, L{{"E", "owner"}}, "case:c2", b2},
        {"same case, other execution session", {{"SA", "A", "owner"}}, "case:c1", b1, false,
         customer("c1", "B", "preparer", "s9"), "connector_codex_session_binding_mismatch", {}, L{{"A", "owner"}},
         "case:c1", b1},
        {"same case, other model", {{"SA", "A", "owner"}}, "case:c1", b1, false, customer("c1", "B", "preparer", "s1", "m2"),
         "connector_codex_session_binding_mismatch", {}, L{{"A", "owner"}}, "case:c1", b1},
        {"same case, other funding", {{"SA", "A", "owner"}}, "case:c1", b1, false,
         with(customer("c1", "B", "preparer"), "funding_source", "other"), "connector_codex_session_binding_mismatch", {},
         L{{"A", "owner"}}, "case:c1", b1},
        {"advisor turn takes the customer sessions out", {{"SA", "A", "owner"}, {"SB", "B", "reviewer"}}, "case:c1", b1,
         false, advisor("a1", "V"), "new", {"SA", "SB"}, L{{"V", "advisor"}}, "assessment:a1", ba},
        {"second advisor invocation of the assessment", {{"SV", "V", "advisor"}}, "assessment:a1", ba, false,
         advisor("a1", "W"), "connector_codex_session_binding_mismatch", {}, L{{"V", "advisor"}}, "assessment:a1", ba},
        {"advisor invocation again reuses", {{"SV", "V", "advisor"}}, "assessment:a1", ba, false, advisor("a1", "V"), "SV",
         {}, L{{"V", "advisor"}}, "assessment:a1", ba},
        {"two of the other class leave no room", {{"SX", "X", "preparer"}, {"SY", "Y", "reviewer"}}, "case:c1", b1, false,
         customer("c1", "Z", "owner"), "connector_codex_runtime_capacity", {}, L{{"X", "preparer"}, {"Y", "reviewer"}},
         "case:c1", b1},
        {"clean-up unconfirmed", {{"SA", "A", "owner"}}, "case:c1", b1, true, customer("c1", "A", "owner"),
         "connector_codex_cleanup_unconfirmed", {}, L{{"A", "owner"}}, "case:c1", b1},
        {"unknown contract", {{"SA", "A", "owner"}}, "case:c1", b1, false,
         with(customer("c1", "A", "owner"), "contract_version", "v2"), "connector_codex_control_invalid", {},
         L{{"A", "owner"}}, "case:c1", b1},
        {"case id not a string", {}, std::nullopt, std::nullopt, false, with(customer("c1", "A", "owner"), "case_id", 7),
         "connector_codex_control_invalid", {}, L{}, std::nullopt, std::nullopt},
        {"role not a string", {}, std::nullopt, std::nullopt, false, with(customer("c1", "A", "owner"), "role", nullptr),
         "connector_codex_control_invalid", {}, L{}, std::nullopt, std::nullopt},
        // A refused turn of another case leaves the live sessions in place.
        {"another case with a bad invocation id", {{"SA", "A", "owner"}}, "case:c1", b1, false,
         with(customer("c2", "A", "owner"), "invocation_id", 5), "connector_codex_control_invalid", {}, L{{"A", "owner"}},
         "case:c1", b1},
        {"binding outlives its sessions", {}, "case:c1", b1, false, customer("c1", "B", "owner", "s1", "m2"),
         "connector_codex_session_binding_mismatch", {}, L{}, "case:c1", b1},
        {"key left by a failed change, no binding", {}, "case:c1", std::nullopt, false, customer("c2", "E", "owner", "s2"),
         "new", {}, L{{"E", "owner"}}, "case:c2", b2},
    };
    // Each row starts from a fresh state and a fresh named map, so rows cannot leak sessions or
    // bindings into each other.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CodexRuntimeStateData state;
        std::map<std::string, std::shared_ptr<CodexSession>> named;
        for (const Entry& entry : row.entries) {
            // The session kind follows the seeded role. "advisor" is the only role that makes an
            // advisor session.
            auto session = std::make_shared<CodexSession>(entry.role == "advisor" ? CodexSessionKind::advisor
                                                                                 : CodexSessionKind::customer);
            // named holds the same shared_ptr that goes into the state, so the checks below
            // compare identity, not equality of contents.
            named[entry.name] = session;
            state.sessions.push_back({entry.invocation_id, entry.role, session});
        }
        state.session_key = row.key;
        state.binding = row.binding;
        state.cleanup_unconfirmed = row.flag;

        // resolve_codex_session mutates state in place; the resolution only carries the chosen
        // session and the sessions the caller must close.
        auto resolution = resolve_codex_session(state, row.turn);
        // Every error code starts with "connector_". Any other outcome is either "new" or the name
        // of the entry expected to be reused.
        if (row.outcome.starts_with("connector_")) {
            ASSERT_FALSE(resolution.has_value());
            EXPECT_EQ(resolution.error().text(), row.outcome);
        } else {
            ASSERT_TRUE(resolution.has_value()) << resolution.error().text();
            if (row.outcome == "new") {
                // A new session must differ from every seeded one. Its kind must follow the turn's
                // contract, and it has no sidecar yet, because starting one is not part of
                // resolution.
                for (const auto& [name, session] : named) EXPECT_NE(resolution->session, session) << name;
                EXPECT_EQ(resolution->session->kind, row.turn["contract_version"] == "question-suitability-advisor-v1"
                                                         ? CodexSessionKind::advisor
                                                         : CodexSessionKind::customer);
                EXPECT_FALSE(resolution->session->sidecar.has_value());
            } else {
                EXPECT_EQ(resolution->session, named.at(row.outcome));
            }
            // The size is asserted first, so the indexed loop below never reads past either
            // vector.
            ASSERT_EQ(resolution->sessions_to_close.size(), row.to_close.size());
            for (std::size_t i = 0; i < row.to_close.size(); ++i) {
                EXPECT_EQ(resolution->sessions_to_close[i], named.at(row.to_close[i])) << i;
            }
        }
        // The list is rebuilt as (invocation, role) pairs so that it can be compared with
        // list_after regardless of the session pointers.
        std::vector<std::pair<std::string, std::string>> list;
        for (const auto& entry : state.sessions) list.emplace_back(entry.invocation_id, entry.role);
        EXPECT_EQ(list, row.list_after);
        EXPECT_EQ(state.session_key, row.key_after);
        ASSERT_EQ(state.binding.has_value(), row.binding_after.has_value());
        // json_equal is used rather than operator==, and the dump is printed to show the actual
        // binding when they differ.
        if (state.binding) {
            EXPECT_TRUE(json_equal(*state.binding, *row.binding_after)) << state.binding->dump();
        }
    }
}

// Holds one live owner session A bound to case c1 on s1/m1. The test checks the exchange-time
// lookup, then the model check that runs with and without live sessions.
TEST(CodexSessionResolution, ExchangeLookupAndModelCheck) {
    CodexRuntimeStateData state;
    auto session = std::make_shared<CodexSession>(CodexSessionKind::customer);
    state.sessions.push_back({"A", "owner", session});
    state.session_key = "case:c1";
    state.binding = runtime_binding_from_turn(customer("c1", "A", "owner"));

    // The role differs from the recorded "owner" yet the lookup succeeds, so find_prepared_session
    // matches on the invocation id and the binding alone.
    auto found = find_prepared_session(state, customer("c1", "A", "preparer"));  // role not compared
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, session);
    // Each entry changes one thing from the prepared turn. An unknown invocation, another case,
    // another model and a non-string invocation id each map to their own code.
    const struct {
        const char* name;
        Json turn;
        const char* code;
    } refused[] = {
        {"never prepared", customer("c1", "B", "owner"), "connector_codex_invocation_not_prepared"},
        {"another case", customer("c2", "A", "owner"), "connector_codex_session_binding_mismatch"},
        {"another model", customer("c1", "A", "owner", "s1", "m2"), "connector_codex_session_binding_mismatch"},
        {"invocation id not a string", with(customer("c1", "A", "owner"), "invocation_id", 1),
         "connector_codex_control_invalid"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        auto result = find_prepared_session(state, r.turn);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), r.code);
    }
    // Neither successful nor refused lookups add or remove sessions.
    EXPECT_EQ(state.sessions.size(), 1u);

    // With the binding still held, the check is true only while sessions are live. After clearing
    // them, the same model gives false and another model is still a mismatch. An empty state gives
    // false for any model.
    EXPECT_EQ(check_codex_runtime_binding(state, "m1").value(), true);
    state.sessions.clear();
    EXPECT_EQ(check_codex_runtime_binding(state, "m1").value(), false);
    EXPECT_EQ(check_codex_runtime_binding(state, "m2").error().text(), "connector_codex_session_binding_mismatch");
    // The runtime flag outranks a lookup that would otherwise find session A.
    state.cleanup_unconfirmed = true;
    EXPECT_EQ(find_prepared_session(state, customer("c1", "A", "owner")).error().text(),
              "connector_codex_cleanup_unconfirmed");
    CodexRuntimeStateData empty;
    EXPECT_EQ(check_codex_runtime_binding(empty, "anything").value(), false);
}

// Preparation is decided only by home_prepared and whether the turn's key equals the stored
// session_key.
TEST(CodexSessionResolution, HomePreparationIsNeededForEachNewCaseOrAssessment) {
    CodexRuntimeStateData state;
    const Json first = customer("c1", "A", "owner");
    const Json bad = with(first, "case_id", nullptr);
    // Until home_prepared is set, every turn needs preparation.
    EXPECT_TRUE(home_preparation_needed(state, first));  // home not prepared
    state.home_prepared = true;
    // With home prepared and no stored key, a turn that forms a key needs preparation, while a
    // turn whose key cannot be formed (case_id null) does not.
    EXPECT_TRUE(home_preparation_needed(state, first));   // no key against a formed key
    EXPECT_FALSE(home_preparation_needed(state, bad));    // no key against an unformable one
    // Once "case:c1" is stored, another turn of c1 needs nothing. Another case or an advisor turn
    // needs preparation, the advisor because its key has the "assessment:" prefix. A malformed
    // turn needs it too, since no key can match.
    state.session_key = "case:c1";
    EXPECT_FALSE(home_preparation_needed(state, customer("c1", "B", "preparer")));
    EXPECT_TRUE(home_preparation_needed(state, customer("c2", "B", "owner")));
    EXPECT_TRUE(home_preparation_needed(state, advisor("c1", "V")));  // "assessment:c1" differs
    EXPECT_TRUE(home_preparation_needed(state, bad));
}

// Reads a fixture from the source tree. value() throws if the file is missing or not JSON, which
// fails the test.
Json fixture(const char* name) {
    std::ifstream in(std::string(VELMO_SOURCE_DIR) + "/tests/customer_turn/fixtures/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return read_json(text.str()).value();
}

// check_session_turn applies its refusals in order: cleanup_unconfirmed first, then closed, then a
// binding mismatch. The test sets the flags cumulatively to show each outranks the next.
TEST(CodexSessionResolution, TheSessionChecksItsTurnsAgainstItsFlagsKindAndBinding) {
    const Json customer_turn = fixture("customer-research-owner.json");
    // The advisor fixture gets connector_kind "codex_subscription", the kind an advisor session
    // accepts; "openai_api" is refused below.
    const Json advisor_turn = with(fixture("advisor-ascii.json"), "connector_kind", "codex_subscription");
    // Precondition: the fixture passes the contract check on its own, so later refusals come from
    // the session and not from the fixture.
    ASSERT_TRUE(check_customer_responses_turn(customer_turn).has_value());

    CodexSession session(CodexSessionKind::customer);
    // A session with no binding yet accepts any valid turn of its kind.
    EXPECT_TRUE(check_session_turn(session, customer_turn).has_value());
    session.binding = session_binding_from_turn(CodexSessionKind::customer, customer_turn);
    EXPECT_TRUE(check_session_turn(session, customer_turn).has_value());
    // A runtime binding built from another execution session makes the same turn a mismatch.
    session.binding = runtime_binding_from_turn(with(customer_turn, "execution_session_id", "other"));
    EXPECT_EQ(check_session_turn(session, customer_turn).error().text(), "connector_codex_session_binding_mismatch");
    session.closed = true;
    EXPECT_EQ(check_session_turn(session, customer_turn).error().text(), "connector_codex_control_closed");
    session.cleanup_unconfirmed = true;
    EXPECT_EQ(check_session_turn(session, customer_turn).error().text(), "connector_codex_cleanup_unconfirmed");

    // A fresh session, so the unknown role is refused by the contract check rather than by any
    // flag or binding.
    CodexSession customer_session(CodexSessionKind::customer);
    EXPECT_EQ(check_session_turn(customer_session, with(customer_turn, "role", "judge")).error().text(),
              "connector_turn_contract_invalid");

    // advisor_turn passes the contract check only after its connector_kind is set; the ASSERT
    // guards the later binding checks.
    CodexSession advisor_session(CodexSessionKind::advisor);
    ASSERT_TRUE(check_session_turn(advisor_session, advisor_turn).has_value());
    EXPECT_EQ(check_session_turn(advisor_session, with(advisor_turn, "connector_kind", "openai_api")).error().text(),
              "connector_codex_control_invalid");
    // An advisor session accepts only the very turn it recorded.
    advisor_session.binding = session_binding_from_turn(CodexSessionKind::advisor, advisor_turn);
    EXPECT_TRUE(check_session_turn(advisor_session, advisor_turn).has_value());
    // The whole turn serves as the binding, with one member changed, so any difference in the
    // recorded turn is a mismatch.
    advisor_session.binding = with(advisor_turn, "idempotency_key", "advisor:other");
    EXPECT_EQ(check_session_turn(advisor_session, advisor_turn).error().text(),
              "connector_codex_session_binding_mismatch");
}

}  // namespace
}  // namespace velmo::codex

/*
 * Tests check_customer_responses_turn and validate_customer_turn against three fixture turns and
 * many single-rule breakages of them. Each table row loads a fixture, applies JSON-pointer patches
 * in order and expects one error code, or an empty string for a pass. Rows that break two rules
 * pin down which code is reported first. Other tests cover the document size limit, limits and
 * model lists taken from a contract manifest, and the small checking helpers in turn_checks.
 */
#include "customer_turn/customer_turn_contract.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "common/sha256.h"
#include "turn_types/contract_manifest.h"
#include "turn_types/desktop_contract.h"
#include "customer_turn/turn_checks.h"
#include "turn_fixture.h"

namespace velmo {
namespace {

using test::apply_patch;
using test::load_turn_fixture;
using test::Patch;
using test::quoted;
using test::repeat;

// The generic refusal code; most rows expect it, and all four helpers report it on failure.
constexpr const char* kTci = "connector_turn_contract_invalid";
constexpr const char* kPreparer = "customer-research-preparer.json";
constexpr const char* kOwner = "customer-research-owner.json";
constexpr const char* kIntake = "customer-intake-owner.json";

// Maps success to an empty string and failure to its error text, so a single EXPECT_EQ covers both
// outcomes and Row::expected can use empty for a pass.
std::string outcome(const Status& status) { return status ? std::string() : status.error().text(); }

TEST(CustomerTurnContractTest, FixturesPass) {
    // Each fixture must pass the turn check, and validation under both accepted connector kinds.
    for (const char* name : {kPreparer, kOwner, kIntake}) {
        Json turn = load_turn_fixture(name);
        EXPECT_EQ(outcome(check_customer_responses_turn(turn)), "") << name;
        EXPECT_EQ(outcome(validate_customer_turn("openai_api", turn)), "") << name;
        EXPECT_EQ(outcome(validate_customer_turn("codex_subscription", turn)), "") << name;
    }
}

TEST(CustomerTurnContractTest, KindGateComesBeforeTheTurn) {
    Json malformed = Json::array();
    // The kind must match exactly, so case changes and stray spaces are refused; a malformed array
    // still gets runtime_unavailable, which shows the kind is checked before the turn.
    for (const char* kind : {"fake_local", "OpenAI_api", "openai_API", "openai_api ", " codex_subscription", ""}) {
        EXPECT_EQ(outcome(validate_customer_turn(kind, malformed)), "connector_interactive_runtime_unavailable") << kind;
        EXPECT_EQ(outcome(validate_customer_turn(kind, load_turn_fixture(kIntake))),
                  "connector_interactive_runtime_unavailable")
            << kind;
    }
    // With an accepted kind, the same array now reaches the turn check and fails its shape rule.
    EXPECT_EQ(outcome(validate_customer_turn("openai_api", malformed)), kTci);
}

// One named breakage: which fixture to start from, patches applied in order, and the expected
// error text.
struct Row {
    std::string name;
    const char* fixture;
    std::vector<Patch> patches;
    std::string expected;  // empty: the turn passes
};

// A role change that keeps the effort and the metadata consistent with it.
std::vector<Patch> as_role(const std::string& role, const std::string& effort) {
    // Patching only /role would also break the effort and metadata rules, so this sets all three
    // places to keep one rule in play.
    return {{"/role", quoted(role)}, {"/body/reasoning/effort", quoted(effort)},
            {"/body/metadata/velmo_role", quoted(role)}};
}

// a is taken by value, so it is copied, extended with b and returned, leaving the caller's list
// untouched.
std::vector<Patch> plus(std::vector<Patch> a, const std::vector<Patch>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Row> rows() {
    // Already JSON-quoted, so it can serve directly as a patch value.
    const std::string uuid = R"("6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d")";
    // A tool with exactly five members; the "tool with a sixth member" row adds one to break that
    // rule.
    const std::string tool = R"({"type":"function","name":"search_corpus","description":"d","parameters":{},"strict":true})";
    // Joins count copies of the tool text with commas; for example, tools_of(2) gives
    // "[tool,tool]".
    auto tools_of = [&](std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + tool;
        return text + "]";
    };
    // Builds count empty objects, for example "[{},{},{}]" for 3, to test the input item limit.
    auto items_of = [](std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) text += i ? ",{}" : "{}";
        return text + "]";
    };
    // The pointer "" replaces the whole turn, and std::nullopt is used where a row's name says a
    // member is missing. Rows that break two rules show the order: an idempotency fault is
    // reported before a model or checksum fault, and an unreviewed model before a prompt mismatch.
    // Lengths count characters, so 200 two-byte characters pass a limit that 201 one-byte
    // characters fail.
    return {
        // 1. shape
        {"turn is an array", kPreparer, {{"", "[]"}}, kTci},
        {"turn is a string", kPreparer, {{"", R"("turn")"}}, kTci},
        {"23rd member", kPreparer, {{"/extra", "1"}}, kTci},
        {"member missing", kPreparer, {{"/max_input_tokens", std::nullopt}}, kTci},
        // 2. fixed strings
        {"contract_version", kPreparer, {{"/contract_version", R"("velmo-customer-responses-turn-v2")"}}, kTci},
        {"workflow_contract", kPreparer, {{"/workflow_contract", R"("agentic-memo-max-owner-v1")"}}, kTci},
        {"funding_source", kPreparer, {{"/funding_source", R"("service_managed")"}}, kTci},
        {"funding_source not a string", kPreparer, {{"/funding_source", "null"}}, kTci},
        // 4. identifiers
        {"tenant_id in braces", kPreparer, {{"/tenant_id", R"("{5f0c8f7e-3c1a-4d2b-9e8f-0a1b2c3d4e5f}")"}}, kTci},
        {"user_id without hyphens", kPreparer, {{"/user_id", R"("0e6d7c8b9a0f4e1d8c2b3a4f5e6d7c8b")"}}, kTci},
        {"device_id not hexadecimal", kPreparer, {{"/device_id", R"("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5g")"}}, kTci},
        {"execution_session_id hyphen moved", kPreparer, {{"/execution_session_id", R"("1111111-12222-4333-8444-555555555555")"}}, kTci},
        {"case_id a number", kPreparer, {{"/case_id", "7"}}, kTci},
        {"invocation_id with urn prefix", kPreparer, {{"/invocation_id", R"("urn:uuid:2b3c4d5e-6f70-4819-aa2b-3c4d5e6f7082")"}}, kTci},
        // 5. profile
        {"profile_id empty", kPreparer, {{"/profile_id", R"("")"}}, kTci},
        {"profile_version of 201 characters", kPreparer, {{"/profile_version", quoted(repeat("v", 201))}}, kTci},
        {"profile_id of 200 two-byte characters", kPreparer, {{"/profile_id", quoted(repeat("\xc3\xa9", 200))}}, ""},
        // 6. idempotency key
        {"idempotency_key empty", kPreparer, {{"/idempotency_key", R"("")"}}, kTci},
        {"idempotency_key of 201 characters", kPreparer, {{"/idempotency_key", quoted(repeat("k", 201))}}, kTci},
        {"idempotency_key with a line feed", kPreparer, {{"/idempotency_key", R"("a\nb")"}}, "connector_idempotency_invalid"},
        {"idempotency_key with DEL", kPreparer, {{"/idempotency_key", quoted("a\x7f")}}, "connector_idempotency_invalid"},
        {"idempotency_key with TAB and non-ASCII", kPreparer, {{"/idempotency_key", R"("a\tb\u00e9")"}}, ""},
        {"line feed in the key and an unreviewed model: the key is reported", kPreparer,
         {{"/idempotency_key", R"("a\nb")"}, {"/requested_model_identifier", R"("gpt-9")"}}, "connector_idempotency_invalid"},
        {"line feed in the key and a checksum in upper case: the key is reported", kPreparer,
         {{"/idempotency_key", R"("a\nb")"}, {"/input_checksum_sha256", quoted(repeat("A", 64))}},
         "connector_idempotency_invalid"},
        // 7. checksum forms
        {"prompt checksum in upper case", kPreparer,
         {{"/prompt_checksum_sha256", quoted(repeat("A", 64))}}, kTci},
        {"input checksum of 63 characters", kPreparer, {{"/input_checksum_sha256", quoted(repeat("a", 63))}}, kTci},
        {"output schema checksum not hexadecimal", kPreparer,
         {{"/output_schema_checksum_sha256", quoted(repeat("g", 64))}}, kTci},
        // 8. time limit
        {"timeout 600", kPreparer, {{"/timeout_seconds", "600"}}, ""},
        {"timeout 600.0", kPreparer, {{"/timeout_seconds", "600.0"}}, ""},
        {"timeout 0.25", kPreparer, {{"/timeout_seconds", "0.25"}}, ""},
        {"timeout 0", kPreparer, {{"/timeout_seconds", "0"}}, kTci},
        {"timeout -0.0", kPreparer, {{"/timeout_seconds", "-0.0"}}, kTci},
        {"timeout 600.5", kPreparer, {{"/timeout_seconds", "600.5"}}, kTci},
        {"timeout negative", kPreparer, {{"/timeout_seconds", "-1"}}, kTci},
        {"timeout as text", kPreparer, {{"/timeout_seconds", R"("600")"}}, kTci},
        // 9. input tokens
        {"max_input_tokens 2,000,000", kPreparer, {{"/max_input_tokens", "2000000"}}, ""},
        {"max_input_tokens 2,000,001", kPreparer, {{"/max_input_tokens", "2000001"}}, kTci},
        {"max_input_tokens 0", kPreparer, {{"/max_input_tokens", "0"}}, kTci},
        {"max_input_tokens 1.0", kPreparer, {{"/max_input_tokens", "1.0"}}, kTci},
        // 10. requested model
        {"requested model empty", kPreparer, {{"/requested_model_identifier", R"("")"}}, kTci},
        {"requested model of 201 characters", kPreparer, {{"/requested_model_identifier", quoted(repeat("m", 201))}}, kTci},
        {"requested model catalogued but not for turns", kPreparer,
         {{"/requested_model_identifier", R"("claude-opus-5")"}}, "connector_model_not_reviewed"},
        {"unreviewed model and wrong prompt checksum: the model is reported", kPreparer,
         {{"/requested_model_identifier", R"("gpt-6.1-sol-2026-01-01")"}, {"/body/instructions", R"("other")"}},
         "connector_model_not_reviewed"},
        {"the other reviewed model", kPreparer,
         {{"/requested_model_identifier", R"("gpt-6-astra")"}, {"/body/model", R"("gpt-6-astra")"}}, ""},
        // 11. role
        {"role empty", kPreparer, {{"/role", R"("")"}}, kTci},
        {"role of 21 characters", kPreparer, {{"/role", quoted(repeat("r", 21))}}, kTci},
        {"role in another case", kPreparer, {{"/role", R"("Preparer")"}}, kTci},
        {"role unknown", kPreparer, {{"/role", R"("administrator")"}}, kTci},
        // 12. body shape
        {"body with temperature", kPreparer, {{"/body/temperature", "1"}}, kTci},
        {"body without metadata", kPreparer, {{"/body/metadata", std::nullopt}}, kTci},
        {"body an array", kPreparer, {{"/body", "[]"}}, kTci},
        // 13 to 18
        {"body model differs although reviewed", kPreparer, {{"/body/model", R"("gpt-6-astra")"}}, kTci},
        {"store true", kPreparer, {{"/body/store", "true"}}, kTci},
        {"store 0", kPreparer, {{"/body/store", "0"}}, kTci},
        {"tool_choice required", kPreparer, {{"/body/tool_choice", R"("required")"}}, kTci},
        {"include twice", kPreparer, {{"/body/include", R"(["reasoning.encrypted_content","reasoning.encrypted_content"])"}}, kTci},
        {"include empty", kPreparer, {{"/body/include", "[]"}}, kTci},
        {"include a string", kPreparer, {{"/body/include", R"("reasoning.encrypted_content")"}}, kTci},
        {"parallel_tool_calls as text", kPreparer, {{"/body/parallel_tool_calls", R"("true")"}}, kTci},
        {"parallel_tool_calls false", kPreparer, {{"/body/parallel_tool_calls", "false"}}, ""},
        {"reasoning with a summary", kPreparer, {{"/body/reasoning/summary", R"("auto")"}}, kTci},
        {"preparer with effort max", kPreparer, {{"/body/reasoning/effort", R"("max")"}}, kTci},
        {"reviewer with effort max", kPreparer, as_role("reviewer", "max"), kTci},
        {"reviewer with effort xhigh", kPreparer, as_role("reviewer", "xhigh"), ""},
        {"owner with effort medium", kOwner, {{"/body/reasoning/effort", R"("medium")"}}, kTci},
        // 19. instructions
        {"instructions empty", kPreparer, {{"/body/instructions", R"("")"}}, kTci},
        {"instructions of 100,001 characters", kPreparer, {{"/body/instructions", quoted(repeat("i", 100001))}}, kTci},
        {"instructions changed", kPreparer, {{"/body/instructions", R"("Another prompt.")"}}, "connector_turn_prompt_mismatch"},
        {"instructions of 100,000 characters with their checksum", kPreparer,
         {{"/body/instructions", quoted(repeat("i", 100000))},
          {"/prompt_checksum_sha256", quoted(sha256_hex(repeat("i", 100000)))}}, ""},
        // 20. input
        {"input empty", kPreparer, {{"/body/input", "[]"}}, kTci},
        {"input item a string", kPreparer, {{"/body/input/1", R"("text")"}}, kTci},
        {"input an object", kPreparer, {{"/body/input", "{}"}}, kTci},
        {"input of 10,000 items", kPreparer, {{"/body/input", items_of(10000)}}, ""},
        {"input of 10,001 items", kPreparer, {{"/body/input", items_of(10001)}}, kTci},
        // 21. output tokens
        {"max_output_tokens 200,000", kPreparer, {{"/body/max_output_tokens", "200000"}}, ""},
        {"max_output_tokens 200,001", kPreparer, {{"/body/max_output_tokens", "200001"}}, kTci},
        {"max_output_tokens 0", kPreparer, {{"/body/max_output_tokens", "0"}}, kTci},
        {"max_output_tokens 100.0", kPreparer, {{"/body/max_output_tokens", "100.0"}}, kTci},
        // 22. safety identifier
        {"safety_identifier empty", kPreparer, {{"/body/safety_identifier", R"("")"}}, kTci},
        {"safety_identifier of 501 characters", kPreparer, {{"/body/safety_identifier", quoted(repeat("s", 501))}}, kTci},
        // 23. metadata
        {"metadata member that is a number", kPreparer, {{"/body/metadata/velmo_attempt", "1"}}, kTci},
        {"metadata extra string member", kPreparer, {{"/body/metadata/trace", R"("x")"}}, ""},
        {"metadata without the invocation", kPreparer, {{"/body/metadata/velmo_invocation_id", std::nullopt}}, kTci},
        {"metadata invocation in another case", kPreparer,
         {{"/body/metadata/velmo_invocation_id", R"("2b3c4d5e-6f70-4819-aa2b-3c4d5e6f7082")"}}, kTci},
        {"metadata role differs", kPreparer, {{"/body/metadata/velmo_role", R"("owner")"}}, kTci},
        {"metadata without the role", kPreparer, {{"/body/metadata/velmo_role", std::nullopt}}, kTci},
        {"metadata an array", kPreparer, {{"/body/metadata", "[]"}}, kTci},
        // 24. text format
        {"text with a second member", kPreparer, {{"/body/text/verbosity", R"("low")"}}, kTci},
        {"format without strict", kPreparer, {{"/body/text/format/strict", std::nullopt}}, kTci},
        {"format type json_object", kPreparer, {{"/body/text/format/type", R"("json_object")"}}, kTci},
        {"format strict false", kPreparer, {{"/body/text/format/strict", "false"}}, kTci},
        {"format schema an array", kPreparer, {{"/body/text/format/schema", "[]"}}, kTci},
        {"format schema empty object", kPreparer, {{"/body/text/format/schema", "{}"}}, ""},
        {"format name empty", kPreparer, {{"/body/text/format/name", R"("")"}}, kTci},
        {"format name of 101 characters", kPreparer, {{"/body/text/format/name", quoted(repeat("n", 101))}}, kTci},
        // 25. tools count
        {"32 tools", kOwner, {{"/body/tools", tools_of(32)}}, ""},
        {"33 tools", kOwner, {{"/body/tools", tools_of(33)}}, kTci},
        {"tools an object", kOwner, {{"/body/tools", "{}"}}, kTci},
        // 26. phase
        {"phase in another case", kPreparer, {{"/phase", R"("Research")"}}, kTci},
        {"phase a number", kPreparer, {{"/phase", "1"}}, kTci},
        {"phase unknown", kPreparer, {{"/phase", R"("review")"}}, kTci},
        {"intake with role preparer", kIntake, as_role("preparer", "medium"), kTci},
        {"intake with one tool", kIntake, {{"/body/tools", tools_of(1)}}, kTci},
        {"intake with a run", kIntake, {{"/run_id", uuid}}, kTci},
        {"research without a run", kPreparer, {{"/run_id", "null"}}, kTci},
        {"research with a malformed run", kPreparer, {{"/run_id", R"("run-1")"}}, kTci},
        {"tool with a sixth member", kPreparer, {{"/body/tools/0/cache", "true"}}, kTci},
        {"tool name unknown", kPreparer, {{"/body/tools/0/name", R"("web_search")"}}, kTci},
        {"tool name of 101 characters", kPreparer, {{"/body/tools/0/name", quoted(repeat("t", 101))}}, kTci},
        {"tool type", kPreparer, {{"/body/tools/0/type", R"("custom")"}}, kTci},
        {"tool strict false", kPreparer, {{"/body/tools/0/strict", "false"}}, kTci},
        {"tool parameters not an object", kPreparer, {{"/body/tools/0/parameters", "null"}}, kTci},
        {"preparer lists commission_preparer", kPreparer, {{"/body/tools/0/name", R"("commission_preparer")"}}, kTci},
        {"reviewer lists await_delegation", kPreparer,
         plus(as_role("reviewer", "xhigh"), {{"/body/tools/3/name", R"("await_delegation")"}}), kTci},
        {"preparer lists another research tool twice", kPreparer, {{"/body/tools/0/name", R"("calculate_decimal")"}}, ""},
        {"tool description of 10,000 characters", kPreparer, {{"/body/tools/0/description", quoted(repeat("d", 10000))}}, ""},
        {"tool description of 10,001 characters", kPreparer, {{"/body/tools/0/description", quoted(repeat("d", 10001))}}, kTci},
        {"tool description missing", kPreparer, {{"/body/tools/0/description", std::nullopt}}, kTci},
    };
}

// Every row starts from a fresh fixture. Rows that should pass are also run through
// validate_customer_turn with the openai_api kind; failing rows are only checked directly.
TEST(CustomerTurnContractTest, OneBrokenRulePerRow) {
    for (const Row& row : rows()) {
        Json turn = load_turn_fixture(row.fixture);
        for (const Patch& patch : row.patches) apply_patch(turn, patch);
        EXPECT_EQ(outcome(check_customer_responses_turn(turn)), row.expected) << row.name;
        if (row.expected.empty()) EXPECT_EQ(outcome(validate_customer_turn("openai_api", turn)), "") << row.name;
    }
}

// The owner fixture has 13 tools, the last being await_delegation with an empty description. This
// passes, while the row with the description removed fails, so empty and missing are treated
// differently.
TEST(CustomerTurnContractTest, ResearchOwnerListsEveryToolIncludingAwaitDelegation) {
    Json turn = load_turn_fixture(kOwner);
    ASSERT_EQ(turn["body"]["tools"].size(), 13u);
    EXPECT_EQ(turn["body"]["tools"][12]["name"], "await_delegation");
    EXPECT_EQ(turn["body"]["tools"][12]["description"], "");
    EXPECT_EQ(outcome(check_customer_responses_turn(turn)), "");
}

// Pads the turn with one input item so that its compact text has exactly the
// given number of bytes.
Json turn_of_size(std::size_t bytes) {
    Json turn = load_turn_fixture(kPreparer);
    turn["body"]["input"].push_back(Json::object({{"pad", ""}}));
    std::size_t base = write_json_sorted(turn).size();
    turn["body"]["input"].back()["pad"] = std::string(bytes - base, 'p');
    return turn;
}

TEST(CustomerTurnContractTest, SizeBoundary) {
    // The assertion fixes kTurnDocumentMaxBytes at 4193280: that size passes, and one more byte
    // fails.
    Json at_limit = turn_of_size(kTurnDocumentMaxBytes);
    ASSERT_EQ(write_json_sorted(at_limit).size(), 4193280u);
    EXPECT_EQ(outcome(check_customer_responses_turn(at_limit)), "");
    Json over = turn_of_size(kTurnDocumentMaxBytes + 1);
    ASSERT_EQ(write_json_sorted(over).size(), 4193281u);
    EXPECT_EQ(outcome(check_customer_responses_turn(over)), kTci);
    // Reported at its place in the order: after the fixed strings, before the
    // identifiers.
    over["tenant_id"] = "not-a-uuid";
    // Adding an identifier fault and then a fixed-string fault leaves the outcome at kTci, the
    // same code all three rules use.
    EXPECT_EQ(outcome(check_customer_responses_turn(over)), kTci);
    over["funding_source"] = "x";
    EXPECT_EQ(outcome(check_customer_responses_turn(over)), kTci);
}

TEST(CustomerTurnContractTest, BrokenManifestIsPassedOn) {
    Json doc = *read_json(desktop_contract_text());
    doc["protocol"]["limits"]["customer_turn_output_tokens"] = 0;
    // The slot is built from record text of a contract whose output-token limit is 0, which the
    // check reports as a manifest fault rather than a turn fault.
    ContractManifestSlot broken(write_json_record(doc));
    Json turn = load_turn_fixture(kPreparer);
    EXPECT_EQ(outcome(check_customer_responses_turn(turn, broken)), "connector_contract_manifest_invalid");
    // Rules before the manifest is consulted still decide first.
    turn["max_input_tokens"] = 0;
    // With a zero max_input_tokens, the turn's own rule decides before the manifest is consulted,
    // so kTci wins.
    EXPECT_EQ(outcome(check_customer_responses_turn(turn, broken)), kTci);
}

TEST(CustomerTurnContractTest, ManifestLimitsDecide) {
    // A contract that allows more output tokens lets more through.
    Json doc = *read_json(desktop_contract_text());
    // The output limit is raised to 300000 and the reviewed models are narrowed to one, so both
    // manifest-driven rules can be seen at once.
    doc["protocol"]["limits"]["customer_turn_output_tokens"] = 300000;
    doc["models"]["CustomerResponsesTurn"]["properties"]["requested_model_identifier"]["enum"] =
        Json::array({"gpt-6-astra"});
    ContractManifestSlot wider(write_json_record(doc));
    Json turn = load_turn_fixture(kPreparer);
    turn["body"]["max_output_tokens"] = 300000;
    // The fixture's own model is no longer listed, so the model check refuses it before the token
    // count matters.
    EXPECT_EQ(outcome(check_customer_responses_turn(turn, wider)), "connector_model_not_reviewed");
    // The requested model and the body model must match, so both are changed together.
    turn["requested_model_identifier"] = "gpt-6-astra";
    turn["body"]["model"] = "gpt-6-astra";
    EXPECT_EQ(outcome(check_customer_responses_turn(turn, wider)), "");
    // Under the default manifest, 300000 output tokens exceeds the limit, which the rows show
    // passing at 200000 and failing at 200001.
    EXPECT_EQ(outcome(check_customer_responses_turn(turn)), kTci);
}

TEST(TurnChecksTest, Helpers) {
    // Counts code points, not bytes: "a", a two-byte and a four-byte sequence make 3.
    EXPECT_EQ(character_count("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
    // Accepts upper-case hex digits in the 8-4-4-4-12 form; one digit short in the last group
    // fails.
    EXPECT_TRUE(is_uuid_text("ABCDEF01-2345-6789-abcd-ef0123456789"));
    EXPECT_FALSE(is_uuid_text("ABCDEF01-2345-6789-abcd-ef012345678"));
    // Tab, space, bytes 0x80 and above, and '~' are allowed, while CR and NUL are refused; the
    // string_view length of 3 keeps the NUL inside the text.
    EXPECT_TRUE(is_header_value_text("a\tb \x80\xff~"));
    EXPECT_FALSE(is_header_value_text("a\rb"));
    EXPECT_FALSE(is_header_value_text(std::string_view("a\0b", 3)));

    // Member order does not matter, but an extra member, a missing member, a different member and
    // a non-object all fail.
    EXPECT_TRUE(require_exact_members(*read_json(R"({"a":1,"b":2})"), {"b", "a"}));
    EXPECT_FALSE(require_exact_members(*read_json(R"({"a":1,"b":2})"), {"a"}));
    EXPECT_FALSE(require_exact_members(*read_json(R"({"a":1})"), {"a", "b"}));
    EXPECT_FALSE(require_exact_members(*read_json(R"({"a":1,"c":2})"), {"a", "b"}));
    EXPECT_FALSE(require_exact_members(*read_json(R"([1,2])"), {"a", "b"}));

    // The bounds count characters: two four-byte characters meet 2..2, and the returned text keeps
    // all 8 bytes.
    auto text = require_text_length(Json("\xf0\x9f\x98\x80\xf0\x9f\x98\x80"), 2, 2);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 8u);
    EXPECT_FALSE(require_text_length(Json("abc"), 0, 2));
    EXPECT_FALSE(require_text_length(Json(3), 0, 2));
    // An empty string passes when the minimum is 0, while non-strings fail regardless of the
    // bounds.
    EXPECT_TRUE(require_text_length(Json(""), 0, 2));

    // The whole uint64 range is accepted; values written with a fraction or exponent are refused
    // even when they are whole numbers.
    EXPECT_EQ(require_unsigned_in_range(*read_json("18446744073709551615"), 0, UINT64_MAX).value(), UINT64_MAX);
    EXPECT_FALSE(require_unsigned_in_range(*read_json("5.0"), 0, 10));
    EXPECT_FALSE(require_unsigned_in_range(*read_json("5e0"), 0, 10));
    EXPECT_FALSE(require_unsigned_in_range(*read_json("-1"), 0, 10));
    // Written without fraction and exponent, "-0" is the integer zero.
    EXPECT_EQ(require_unsigned_in_range(*read_json("-0"), 0, 10).value(), 0u);
    EXPECT_FALSE(require_unsigned_in_range(*read_json("11"), 0, 10));
    EXPECT_FALSE(require_unsigned_in_range(*read_json("\"5\""), 0, 10));
    // Each helper's failure carries the generic refusal code, so callers can pass it on unchanged.
    for (const auto& failure :
         {require_uuid_text(Json(1)).error(), require_text_length(Json(1), 0, 1).error(),
          require_unsigned_in_range(Json(1.5), 0, 2).error(), require_exact_members(Json(), {}).error()}) {
        EXPECT_EQ(failure, kTci);
    }
}

}  // namespace
}  // namespace velmo

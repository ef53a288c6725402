/*
 * Tests the question-advisor turn checker against fixture turns and reports each failure by its
 * error code. Each row starts from a valid fixture and breaks one rule, either in the turn or in
 * the JSON text carried as the single input item's content. Content edits are applied to the
 * parsed content, which is then written back as compact text. The checksums stored in the turn are
 * not recomputed, so an edit that keeps the shape valid shows up as a checksum mismatch. Further
 * tests pin which checksum is taken over which text, the size limit, and how the contract document
 * and manifest slot decide the allowed models and the output schema.
 */
#include "customer_turn/question_advisor_turn_contract.h"

#include <gtest/gtest.h>

#include "common/json_sha256.h"
#include "common/json_writer.h"
#include "common/sha256.h"
#include "turn_types/contract_manifest.h"
#include "turn_types/desktop_contract.h"
#include "customer_turn/customer_turn_contract.h"
#include "turn_fixture.h"

namespace velmo {
namespace {

using test::apply_patch;
using test::load_turn_fixture;
using test::Patch;
using test::quoted;
using test::repeat;

constexpr const char* kTci = "connector_turn_contract_invalid";
constexpr const char* kMismatch = "connector_advisor_checksum_mismatch";
constexpr const char* kAscii = "advisor-ascii.json";          // connector_kind openai_api
constexpr const char* kNonAscii = "advisor-non-ascii.json";   // connector_kind codex_subscription
constexpr const char* kRepeated = "advisor-repeated-member.json";

// Success maps to the empty string, so passing rows use "" as their expected outcome.
std::string outcome(const Status& status) { return status ? std::string() : status.error().text(); }

// The content is a string holding JSON, parsed here with the last repeated member kept. The result
// is dereferenced without a check, so the fixture's content must parse.
Json content_of(const Json& turn) {
    return *read_json(turn["body"]["input"][0]["content"].get_ref<const std::string&>(),
                      JsonReadOptions{JsonDuplicateMembers::keep_last, kJsonMaxDepth});
}

// Each fixture passes the plain check, and also the kind-gated validation with its own connector
// kind.
TEST(QuestionAdvisorTurnContractTest, FixturesPass) {
    EXPECT_EQ(outcome(check_question_advisor_turn(load_turn_fixture(kAscii))), "");
    EXPECT_EQ(outcome(validate_question_advisor_turn("openai_api", load_turn_fixture(kAscii))), "");
    EXPECT_EQ(outcome(check_question_advisor_turn(load_turn_fixture(kNonAscii))), "");
    EXPECT_EQ(outcome(validate_question_advisor_turn("codex_subscription", load_turn_fixture(kNonAscii))), "");
    // Repeated member in the content: the last one counts, hashed once.
    EXPECT_EQ(outcome(check_question_advisor_turn(load_turn_fixture(kRepeated))), "");
}

// A kind outside the two accepted ones is refused before the turn is looked at, even for an empty
// array, and "Codex_subscription" is refused, so case counts. Both turns below carry a connector
// kind different from the one passed to validate. The one with a broken profile_version gives the
// invalid-contract code. The other has changed instructions and gives the checksum mismatch. So
// shape is checked first, then checksums, and only then the kind binding.
TEST(QuestionAdvisorTurnContractTest, KindGateAndBinding) {
    Json codex = load_turn_fixture(kNonAscii);
    EXPECT_EQ(outcome(check_question_advisor_turn(codex)), "");
    EXPECT_EQ(outcome(validate_question_advisor_turn("openai_api", codex)), kTci);
    EXPECT_EQ(outcome(validate_question_advisor_turn("fake_local", codex)), "connector_interactive_runtime_unavailable");
    EXPECT_EQ(outcome(validate_question_advisor_turn("Codex_subscription", Json::array())),
              "connector_interactive_runtime_unavailable");
    // A broken turn is reported before the binding.
    codex["profile_version"] = "1.0.1";
    EXPECT_EQ(outcome(validate_question_advisor_turn("openai_api", codex)), kTci);
    Json openai = load_turn_fixture(kAscii);
    openai["body"]["instructions"] = "changed";
    EXPECT_EQ(outcome(validate_question_advisor_turn("codex_subscription", openai)), kMismatch);
}

// Expected is an empty string when the patched turn must still pass.
struct Row {
    std::string name;
    const char* fixture;
    std::vector<Patch> patches;
    std::vector<Patch> content_patches;  // applied to the parsed content, written back compact
    std::string expected;
};

std::vector<Row> rows() {
    // The AdvisorResult schema from the desktop contract. A copy with reasons widened to 4 items
    // is swapped into the body along with a matching checksum. It is still refused, so the body's
    // schema must equal the contract's own schema, not just match its checksum.
    const Json advisor_result = *resolve_json_pointer(*read_json(desktop_contract_text()), "/models/AdvisorResult");
    Json wider = advisor_result;
    wider["properties"]["reasons"]["maxItems"] = 4;
    // A well-formed example object, so adding it as a third example breaks only the rule on how
    // many examples there are.
    const std::string example =
        R"({"label":"B","question_text":"q","observed_outcome":"o","workload_annotation":"w"})";
    // Patch values are JSON texts, and std::nullopt removes the member. The pairs show the bounds:
    // timeout 600 passes, while 0, 601, 1.5 and 600.0 fail, so the number must be written as an
    // integer. max_output_tokens passes at 200,000 and fails at 200,001. The carriage-return row
    // with an upper-case checksum yields the invalid-contract code, so checksum forms are checked
    // before the idempotency key.
    return {
        // 1. shape
        {"turn is an array", kAscii, {{"", "[]"}}, {}, kTci},
        {"23rd member", kAscii, {{"/extra", "1"}}, {}, kTci},
        {"member missing", kAscii, {{"/profile_checksum_sha256", std::nullopt}}, {}, kTci},
        // 2. fixed strings
        {"contract_version", kAscii, {{"/contract_version", R"("question-suitability-advisor-v2")"}}, {}, kTci},
        {"funding_source", kAscii, {{"/funding_source", R"("service_managed")"}}, {}, kTci},
        {"profile_id", kAscii, {{"/profile_id", R"("question-advisor")"}}, {}, kTci},
        {"profile_version", kAscii, {{"/profile_version", R"("1.0.1")"}}, {}, kTci},
        // 3. connector kind
        {"connector_kind fake_local", kAscii, {{"/connector_kind", R"("fake_local")"}}, {}, kTci},
        {"connector_kind missing its case", kAscii, {{"/connector_kind", R"("OPENAI_API")"}}, {}, kTci},
        // 5. identifiers
        {"assessment_id without hyphens", kAscii, {{"/assessment_id", R"("3f2e1d0c9b8a4f6e8d5c4b3a2f1e0d9c")"}}, {}, kTci},
        {"invocation_id a number", kAscii, {{"/invocation_id", "1"}}, {}, kTci},
        {"execution_session_id short", kAscii, {{"/execution_session_id", R"("11111111-2222-4333-8444-55555555555")"}}, {}, kTci},
        // 6. checksum forms
        {"profile checksum in upper case", kAscii, {{"/profile_checksum_sha256", quoted(repeat("AB", 32))}}, {}, kTci},
        {"question checksum of 63 characters", kAscii, {{"/question_checksum_sha256", quoted(repeat("a", 63))}}, {}, kTci},
        {"output schema checksum null", kAscii, {{"/output_schema_checksum_sha256", "null"}}, {}, kTci},
        {"any well-formed profile checksum", kAscii, {{"/profile_checksum_sha256", quoted(repeat("0", 64))}}, {}, ""},
        // 7, 8. limits
        {"timeout 600", kAscii, {{"/timeout_seconds", "600"}}, {}, ""},
        {"timeout 600.0", kAscii, {{"/timeout_seconds", "600.0"}}, {}, kTci},
        {"timeout 1.5", kAscii, {{"/timeout_seconds", "1.5"}}, {}, kTci},
        {"timeout 0", kAscii, {{"/timeout_seconds", "0"}}, {}, kTci},
        {"timeout 601", kAscii, {{"/timeout_seconds", "601"}}, {}, kTci},
        {"max_input_tokens 2,000,001", kAscii, {{"/max_input_tokens", "2000001"}}, {}, kTci},
        {"max_input_tokens 0", kAscii, {{"/max_input_tokens", "0"}}, {}, kTci},
        // 9. idempotency key
        {"idempotency_key empty", kAscii, {{"/idempotency_key", R"("")"}}, {}, kTci},
        {"idempotency_key with a carriage return", kAscii, {{"/idempotency_key", R"("a\rb")"}}, {}, "connector_idempotency_invalid"},
        {"carriage return in the key and a checksum in upper case: the checksum comes first", kAscii,
         {{"/idempotency_key", R"("a\rb")"}, {"/input_checksum_sha256", quoted(repeat("A", 64))}}, {}, kTci},
        // 10. requested model
        {"requested model empty", kAscii, {{"/requested_model_identifier", R"("")"}}, {}, kTci},
        {"requested model catalogued but not listed for advisors", kAscii,
         {{"/requested_model_identifier", R"("claude-opus-5")"}}, {}, "connector_model_not_reviewed"},
        {"requested model the other listed one", kAscii,
         {{"/requested_model_identifier", R"("gpt-6-astra")"}, {"/body/model", R"("gpt-6-astra")"}}, {}, ""},
        // 11, 12. body and reasoning shape
        {"body with temperature", kAscii, {{"/body/temperature", "0"}}, {}, kTci},
        {"reasoning with a summary", kAscii, {{"/body/reasoning/summary", R"("auto")"}}, {}, kTci},
        // 13 to 20
        {"body model differs", kAscii, {{"/body/model", R"("gpt-6-astra")"}}, {}, kTci},
        {"store true", kAscii, {{"/body/store", "true"}}, {}, kTci},
        {"effort xhigh", kAscii, {{"/body/reasoning/effort", R"("xhigh")"}}, {}, kTci},
        {"include twice", kAscii, {{"/body/include", R"(["reasoning.encrypted_content","reasoning.encrypted_content"])"}}, {}, kTci},
        {"one tool", kAscii, {{"/body/tools", R"([{"type":"function","name":"search_corpus","description":"","parameters":{},"strict":true}])"}}, {}, kTci},
        {"parallel_tool_calls true", kAscii, {{"/body/parallel_tool_calls", "true"}}, {}, kTci},
        {"tool_choice none", kAscii, {{"/body/tool_choice", R"("none")"}}, {}, kTci},
        {"metadata with a fourth member", kAscii, {{"/body/metadata/velmo_role", R"("owner")"}}, {}, kTci},
        {"metadata purpose in another case", kAscii, {{"/body/metadata/velmo_purpose", R"("Question-suitability-advisor-v1")"}}, {}, kTci},
        {"metadata without the assessment", kAscii, {{"/body/metadata/velmo_assessment_id", std::nullopt}}, {}, kTci},
        {"metadata assessment differs", kAscii, {{"/body/metadata/velmo_assessment_id", R"("3F2E1D0C-9B8A-4F6E-8D5C-4B3A2F1E0D9C")"}}, {}, kTci},
        // 21, 22
        {"max_output_tokens 200,000", kAscii, {{"/body/max_output_tokens", "200000"}}, {}, ""},
        {"max_output_tokens 200,001", kAscii, {{"/body/max_output_tokens", "200001"}}, {}, kTci},
        {"safety_identifier empty", kAscii, {{"/body/safety_identifier", R"("")"}}, {}, kTci},
        // 23. prompt
        {"instructions empty", kAscii, {{"/body/instructions", R"("")"}}, {}, kTci},
        {"instructions changed", kAscii, {{"/body/instructions", R"("Another prompt.")"}}, {}, kMismatch},
        {"wrong prompt and wrong input checksums", kAscii,
         {{"/prompt_checksum_sha256", quoted(repeat("1", 64))}, {"/input_checksum_sha256", quoted(repeat("2", 64))}}, {}, kMismatch},
        // 24. output format
        {"text with a second member", kAscii, {{"/body/text/verbosity", R"("low")"}}, {}, kTci},
        {"format name empty", kAscii, {{"/body/text/format/name", R"("")"}}, {}, kTci},
        {"format type", kAscii, {{"/body/text/format/type", R"("json_object")"}}, {}, kTci},
        {"format strict false", kAscii, {{"/body/text/format/strict", "false"}}, {}, kTci},
        {"schema differs although its checksum matches", kAscii,
         {{"/body/text/format/schema", write_json_sorted(wider)},
          {"/output_schema_checksum_sha256", quoted(canonical_json_sha256(wider))}}, {}, kTci},
        {"schema with a number written 300.0", kAscii, {{"/body/text/format/schema/properties/reasons/items/maxLength", "300.0"}}, {}, kTci},
        // 25. input item
        {"two input items", kAscii, {{"/body/input/1", R"({"role":"user","content":"{}"})"}}, {}, kTci},
        {"input role system", kAscii, {{"/body/input/0/role", R"("system")"}}, {}, kTci},
        {"input item with a third member", kAscii, {{"/body/input/0/type", R"("message")"}}, {}, kTci},
        {"content an object instead of a text", kAscii, {{"/body/input/0/content", R"({"question":"q"})"}}, {}, kTci},
        {"content not a JSON text", kAscii, {{"/body/input/0/content", R"("{\"question\":")"}}, {}, kTci},
        {"content followed by a second value", kAscii, {{"/body/input/0/content", R"("{} {}")"}}, {}, kTci},
        {"content nested 128 deep", kAscii, {{"/body/input/0/content", quoted(repeat("[", 128) + repeat("]", 128))}}, {}, kTci},
        // 26. the content document
        {"content without language", kAscii, {}, {{"/language", std::nullopt}}, kTci},
        {"content with a fourth member", kAscii, {}, {{"/context", R"("x")"}}, kTci},
        {"question empty", kAscii, {}, {{"/question", R"("")"}}, kTci},
        {"question of 20,001 characters", kAscii, {}, {{"/question", quoted(repeat("q", 20001))}}, kTci},
        {"language of one character", kAscii, {}, {{"/language", R"("e")"}}, kTci},
        {"language of 36 characters", kAscii, {}, {{"/language", quoted(repeat("l", 36))}}, kTci},
        {"examples version", kAscii, {}, {{"/examples/version", R"("question-advisor-examples-v2")"}}, kTci},
        {"examples with a third member", kAscii, {}, {{"/examples/note", R"("x")"}}, kTci},
        {"examples B then A", kAscii, {}, {{"/examples/examples/0/label", R"("B")"}, {"/examples/examples/1/label", R"("A")"}}, kTci},
        {"three examples", kAscii, {}, {{"/examples/examples/2", example}}, kTci},
        {"one example", kAscii, {}, {{"/examples/examples/1", std::nullopt}}, kTci},
        {"example with a fifth member", kAscii, {}, {{"/examples/examples/1/source", R"("x")"}}, kTci},
        {"example label lower case", kAscii, {}, {{"/examples/examples/0/label", R"("a")"}}, kTci},
        {"example question_text empty", kAscii, {}, {{"/examples/examples/0/question_text", R"("")"}}, kTci},
        {"example observed_outcome of 2,001 characters", kAscii, {}, {{"/examples/examples/1/observed_outcome", quoted(repeat("o", 2001))}}, kTci},
        {"example workload_annotation of 3,001 characters", kAscii, {}, {{"/examples/examples/1/workload_annotation", quoted(repeat("w", 3001))}}, kTci},
        // 27 to 30. recomputed checksums
        {"input checksum wrong", kAscii, {{"/input_checksum_sha256", quoted(repeat("3", 64))}}, {}, kMismatch},
        {"examples checksum wrong", kAscii, {{"/examples_checksum_sha256", quoted(repeat("4", 64))}}, {}, kMismatch},
        {"output schema checksum wrong", kAscii, {{"/output_schema_checksum_sha256", quoted(repeat("5", 64))}}, {}, kMismatch},
        {"question checksum wrong", kAscii, {{"/question_checksum_sha256", quoted(repeat("6", 64))}}, {}, kMismatch},
        {"content changed after the checksums", kAscii, {}, {{"/language", R"("mt")"}}, kMismatch},
        {"example changed after the checksums", kAscii, {}, {{"/examples/examples/0/workload_annotation", R"("x")"}}, kMismatch},
    };
}

// Content patches run before turn patches because writing the content back replaces
// body.input[0].content entirely. The stored checksums stay as they were, so a content edit that
// keeps the shape valid, such as language "mt", is reported as a checksum mismatch.
TEST(QuestionAdvisorTurnContractTest, OneBrokenRulePerRow) {
    for (const Row& row : rows()) {
        Json turn = load_turn_fixture(row.fixture);
        if (!row.content_patches.empty()) {
            Json content = content_of(turn);
            for (const Patch& patch : row.content_patches) apply_patch(content, patch);
            turn["body"]["input"][0]["content"] = write_json_record(content);
        }
        for (const Patch& patch : row.patches) apply_patch(turn, patch);
        EXPECT_EQ(outcome(check_question_advisor_turn(turn)), row.expected) << row.name;
    }
}

// The non-ASCII fixture's content text as sent differs from its escaped canonical form. Hashing
// the raw text therefore gives a different digest, which is refused.
TEST(QuestionAdvisorTurnContractTest, ChecksumsAreOverTheParsedContent) {
    Json turn = load_turn_fixture(kNonAscii);
    // Reference into the turn, read only before the checksum member is reassigned.
    const std::string& text = turn["body"]["input"][0]["content"].get_ref<const std::string&>();
    // The checksum of the text as sent is not the one the turn must carry.
    turn["input_checksum_sha256"] = sha256_hex(text);
    EXPECT_EQ(outcome(check_question_advisor_turn(turn)), kMismatch);
    // The question checksum is over its UTF-8 bytes, the input checksum over
    // the escaped canonical text: both as the independent script made them.
    Json fixture = load_turn_fixture(kNonAscii);
    Json content = content_of(fixture);
    // The question checksum covers the question's raw UTF-8 bytes. The input checksum covers the
    // canonical text of the whole parsed content, which has sorted members and escaped non-ASCII.
    EXPECT_EQ(fixture["question_checksum_sha256"], sha256_hex(content["question"].get_ref<const std::string&>()));
    EXPECT_EQ(fixture["input_checksum_sha256"], canonical_json_sha256(content));
    // A content text that is already canonical hashes the same either way.
    Json canonical = load_turn_fixture(kAscii);
    // Rewriting the ASCII fixture's content in the canonical form itself makes the hash of the
    // sent text equal the canonical hash, so the turn passes.
    std::string canonical_text =
        *write_json(content_of(canonical), JsonWriteOptions{JsonMemberOrder::sorted, JsonNonAscii::escaped});
    canonical["body"]["input"][0]["content"] = canonical_text;
    canonical["input_checksum_sha256"] = sha256_hex(canonical_text);
    EXPECT_EQ(outcome(check_question_advisor_turn(canonical)), "");
}

// Spaces appended to the content string do not change the parsed content, so every checksum still
// holds while the sorted writing of the turn grows one byte per space.
TEST(QuestionAdvisorTurnContractTest, SizeBoundary) {
    // White space around the content keeps every checksum valid while the
    // turn grows to the limit.
    Json turn = load_turn_fixture(kAscii);
    std::string& content = turn["body"]["input"][0]["content"].get_ref<std::string&>();
    std::size_t base = write_json_sorted(turn).size();
    // Pads the turn to exactly kTurnDocumentMaxBytes. The assertion pins that limit at 4,193,280
    // bytes of sorted output, and one more space takes the turn past it.
    content += std::string(kTurnDocumentMaxBytes - base, ' ');
    ASSERT_EQ(write_json_sorted(turn).size(), 4193280u);
    EXPECT_EQ(outcome(check_question_advisor_turn(turn)), "");
    content += ' ';
    EXPECT_EQ(outcome(check_question_advisor_turn(turn)), kTci);
}

// This overload takes the manifest slot and the contract text explicitly. Unparsable text, a
// missing enum, or an enum that is a string rather than an array all give the invalid-contract
// code. An enum that omits the fixture's model gives connector_model_not_reviewed.
TEST(QuestionAdvisorTurnContractTest, ContractDocumentAndManifestDecide) {
    Json turn = load_turn_fixture(kAscii);
    auto& slot = process_contract_manifest_slot();
    EXPECT_EQ(outcome(check_question_advisor_turn(turn, slot, "{")), kTci);
    Json doc = *read_json(desktop_contract_text());
    doc["models"]["QuestionAdvisorTurn"]["properties"]["requested_model_identifier"].erase("enum");
    EXPECT_EQ(outcome(check_question_advisor_turn(turn, slot, write_json_record(doc))), kTci);
    doc["models"]["QuestionAdvisorTurn"]["properties"]["requested_model_identifier"]["enum"] = "gpt-6.1-sol";
    EXPECT_EQ(outcome(check_question_advisor_turn(turn, slot, write_json_record(doc))), kTci);
    doc["models"]["QuestionAdvisorTurn"]["properties"]["requested_model_identifier"]["enum"] = Json::array({"gpt-6-astra"});
    EXPECT_EQ(outcome(check_question_advisor_turn(turn, slot, write_json_record(doc))), "connector_model_not_reviewed");

    // The advisor list, not the manifest's customer-turn list, decides.
    Json catalogue_only = *read_json(desktop_contract_text());
    // Narrowing only the manifest's customer-turn list to one model still lets the fixture pass,
    // so the advisor list from the contract text decides.
    catalogue_only["models"]["CustomerResponsesTurn"]["properties"]["requested_model_identifier"]["enum"] =
        Json::array({"gpt-6-astra"});
    ContractManifestSlot narrow(write_json_record(catalogue_only));
    EXPECT_EQ(outcome(check_question_advisor_turn(turn, narrow, desktop_contract_text())), "");

    Json broken = *read_json(desktop_contract_text());
    // A manifest missing the output-token limit is reported as an invalid manifest, not as an
    // invalid turn.
    broken["protocol"]["limits"].erase("customer_turn_output_tokens");
    ContractManifestSlot broken_slot(write_json_record(broken));
    EXPECT_EQ(outcome(check_question_advisor_turn(turn, broken_slot, desktop_contract_text())),
              "connector_contract_manifest_invalid");

    Json other_schema = *read_json(desktop_contract_text());
    // Renaming the AdvisorResult schema's title makes the body's schema differ from the
    // contract's, which is refused.
    other_schema["models"]["AdvisorResult"]["title"] = "Result";
    EXPECT_EQ(outcome(check_question_advisor_turn(turn, slot, write_json_record(other_schema))), kTci);
}

TEST(CanonicalJsonSha256Test, SortedUnescapedSlash) {
    // The compact text lists a before b and keeps the slash as it is.
    Json value = *read_json(R"({"b":1,"a":"x/y"})");
    EXPECT_EQ(canonical_json_sha256(value), sha256_hex(R"({"a":"x/y","b":1})"));
    EXPECT_EQ(canonical_json_sha256(Json("\xc3\xa9\xf0\x9f\x98\x80")), sha256_hex(R"("\u00e9\ud83d\ude00")"));
}

}  // namespace
}  // namespace velmo

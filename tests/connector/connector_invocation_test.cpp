/*
 * Tests the connector invocation contract: which inputs validate_connector_invocation accepts, and
 * which error code it reports when several rules break at once. It also checks the exact compact
 * text from connector_invocation_to_json and encode_connector_invocation, how from_argument reads
 * named-object and positional-array forms, and the limit check repair_feedback_exceeds_limits.
 * Every validation case starts from valid() and applies one change, so each verdict is tied to
 * that change alone.
 */
#include "connector/connector_invocation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json_reader.h"

namespace velmo {
namespace {

// Builds an invocation that passes validation for the given protocol. The token count, timeout and
// idempotency key are set to the same value in the task and on the outer invocation, since cases
// below show a mismatch is refused. Only the v3 decoding parameters carry reasoning_effort and
// prompt_cache_mode.
ConnectorInvocation valid(std::string protocol = "v3") {
    ConnectorInvocation invocation;
    AdapterRequest& task = invocation.task;
    task.system_contract = "Answer as the schema says.";
    // The payload keys are deliberately unsorted, so the serialisation test can show they come out
    // sorted.
    task.payload = *read_json(R"({"question":"VAT?","b":1,"a":{"z":1,"y":2}})");
    task.response_schema_name = "answer";
    task.response_schema = *read_json(R"({"type":"object"})");
    task.max_output_tokens = 1000;
    task.timeout_seconds = 30;
    task.decoding_parameters = *read_json(
        protocol == "v3" ? R"({"tools":"disabled","reasoning_effort":"high","prompt_cache_mode":"disabled"})"
                         : R"({"tools":"disabled"})");
    task.idempotency_key = "task-key-1";
    invocation.requiredModelRevision = "gpt-6.1-sol";
    invocation.providerIdempotencyKey = "task-key-1";
    invocation.timeoutSeconds = 30;
    invocation.maxOutputTokens = 1000;
    invocation.protocolVersion = protocol;
    invocation.safetyIdentifier = std::string(64, 'a');
    return invocation;
}

using Change = std::function<void(ConnectorInvocation&)>;

// Sets both copies together so a case tests the bound alone, not the mismatch between them.
void both_tokens(ConnectorInvocation& i, std::uint64_t n) {
    i.maxOutputTokens = n;
    i.task.max_output_tokens = n;
}
// Same for the timeout: both copies move together.
void both_timeouts(ConnectorInvocation& i, double s) {
    i.timeoutSeconds = s;
    i.task.timeout_seconds = s;
}
// Replaces the whole decoding parameter object, so any member left out of text is absent.
void decoding(ConnectorInvocation& i, const char* text) { i.task.decoding_parameters = *read_json(text); }

TEST(ConnectorInvocationTest, ChecksInTheirOrder) {
    const std::string two_byte = "\xc3\xa9";  // é: one character, two bytes
    // One validation case: which protocol valid() starts from, the single change applied to it,
    // and the expected error code.
    struct Case {
        const char* name;
        std::string protocol;
        Change change;
        const char* code;  // nullptr: passes
    };
    // Bounds shown here: tokens 1 to 100000, timeout above 0 up to 600, contract up to 24000
    // characters, schema name up to 100 with empty allowed, key 8 to 200 bytes, feedback up to 10
    // items of up to 200 characters, safety identifier 64 lower-case characters.
    const std::vector<Case> cases = {
        {"valid v3", "v3", [](auto&) {}, nullptr},
        {"valid v2", "v2", [](auto&) {}, nullptr},
        {"model not catalogued", "v3", [](auto& i) { i.requiredModelRevision = "gpt-6.1-sol-2026-01-01"; },
         "connector_task_contract_invalid"},
        {"experimental model", "v3", [](auto& i) { i.requiredModelRevision = "claude-opus-5"; }, nullptr},
        {"protocol v4", "v3", [](auto& i) { i.protocolVersion = "V3"; }, "connector_task_contract_invalid"},
        {"tokens differ", "v3", [](auto& i) { i.maxOutputTokens = 999; }, "connector_task_contract_invalid"},
        {"tokens 100000", "v3", [](auto& i) { both_tokens(i, 100'000); }, nullptr},
        {"tokens 100001", "v3", [](auto& i) { both_tokens(i, 100'001); }, "connector_task_contract_invalid"},
        {"tokens 0", "v3", [](auto& i) { both_tokens(i, 0); }, "connector_task_contract_invalid"},
        {"timeout 600", "v3", [](auto& i) { both_timeouts(i, 600); }, nullptr},
        {"timeout 600.0000001", "v3", [](auto& i) { both_timeouts(i, 600.0000001); },
         "connector_task_contract_invalid"},
        {"timeout 0", "v3", [](auto& i) { both_timeouts(i, 0); }, "connector_task_contract_invalid"},
        {"one ulp at 1.0 passes", "v3",
         [](auto& i) {
             // These two cases show the timeout tolerance does not scale with magnitude: a gap of
             // about 2.2e-16 at 1.0 is accepted, while the one-step gap of about 3.6e-15 at 30 is
             // refused.
             i.timeoutSeconds = 1.0;
             i.task.timeout_seconds = 1.0000000000000002;
         },
         nullptr},
        {"one ulp at 30 fails", "v3",
         [](auto& i) {
             i.timeoutSeconds = 30.0;
             i.task.timeout_seconds = 30.000000000000004;
         },
         "connector_task_contract_invalid"},
        {"empty contract", "v3", [](auto& i) { i.task.system_contract.clear(); }, "connector_task_contract_invalid"},
        {"contract 24000 chars", "v3", [&](auto& i) {
             // 24000 two-byte characters make 48000 bytes and still pass, while 24001 one-byte
             // characters fail, so the contract limit counts characters, not bytes.
             std::string text;
             for (int n = 0; n < 24'000; ++n) text += two_byte;
             i.task.system_contract = text;
         }, nullptr},
        {"contract 24001 chars", "v3", [](auto& i) { i.task.system_contract = std::string(24'001, 'c'); },
         "connector_task_contract_invalid"},
        {"schema name empty", "v3", [](auto& i) { i.task.response_schema_name.clear(); }, nullptr},
        {"schema name 101", "v3", [](auto& i) { i.task.response_schema_name = std::string(101, 'n'); },
         "connector_task_contract_invalid"},
        {"key 7 bytes", "v3",
         [](auto& i) {
             // Seven bytes is one under the shortest key accepted; eight passes in the next case.
             i.task.idempotency_key = "1234567";
             i.providerIdempotencyKey = "1234567";
         },
         "connector_task_contract_invalid"},
        {"key 8 bytes", "v3",
         [](auto& i) {
             i.task.idempotency_key = "12345678";
             i.providerIdempotencyKey = "12345678";
         },
         nullptr},
        {"key 200 chars over 200 bytes", "v3",
         [&](auto& i) {
             // This is 200 characters but 201 bytes, and it is refused, so unlike the contract the
             // key limit counts bytes.
             i.task.idempotency_key = two_byte + std::string(199, 'k');
             i.providerIdempotencyKey = i.task.idempotency_key;
         },
         "connector_task_contract_invalid"},
        {"payload array", "v3", [](auto& i) { i.task.payload = Json::array(); }, "connector_task_contract_invalid"},
        {"schema null", "v3", [](auto& i) { i.task.response_schema = nullptr; }, "connector_task_contract_invalid"},
        {"safety upper case", "v3", [](auto& i) { i.safetyIdentifier = "A" + std::string(63, 'a'); },
         "connector_task_contract_invalid"},
        {"safety 63", "v3", [](auto& i) { i.safetyIdentifier = std::string(63, 'a'); },
         "connector_task_contract_invalid"},
        {"v2 extra member", "v2", [](auto& i) { decoding(i, R"({"tools":"disabled","temperature":1})"); }, nullptr},
        {"v3 extra member", "v3", [](auto& i) { decoding(i, R"({"tools":"disabled","temperature":1})"); },
         "connector_decoding_parameters_unsupported"},
        {"v3 effort minimal", "v3",
         [](auto& i) { decoding(i, R"({"tools":"disabled","reasoning_effort":"minimal","prompt_cache_mode":"disabled"})"); },
         "connector_reasoning_effort_unsupported"},
        {"v3 cache enabled wins over effort", "v3",
         [](auto& i) { decoding(i, R"({"tools":"disabled","reasoning_effort":"minimal","prompt_cache_mode":"enabled"})"); },
         "connector_prompt_cache_mode_unsupported"},
        {"v2 empty", "v2", [](auto& i) { decoding(i, "{}"); }, "connector_tools_not_disabled"},
        {"v3 empty", "v3", [](auto& i) { decoding(i, "{}"); }, "connector_tools_not_disabled"},
        {"tools true", "v2", [](auto& i) { decoding(i, R"({"tools":true})"); }, "connector_tools_not_disabled"},
        {"feedback 10 x 200", "v3",
         [](auto& i) { i.task.repair_feedback = std::vector<std::string>(10, std::string(200, 'f')); }, nullptr},
        {"feedback 11 items", "v3",
         [](auto& i) { i.task.repair_feedback = std::vector<std::string>(11, "f"); },
         "connector_task_contract_invalid"},
        {"feedback 201 chars", "v3",
         [](auto& i) { i.task.repair_feedback = std::vector<std::string>{std::string(201, 'f')}; },
         "connector_task_contract_invalid"},
        {"feedback empty", "v3", [](auto& i) { i.task.repair_feedback = std::vector<std::string>{}; }, nullptr},
        {"provider key absent", "v3", [](auto& i) { i.providerIdempotencyKey.reset(); }, nullptr},
        {"provider key case", "v3", [](auto& i) { i.providerIdempotencyKey = "Task-key-1"; },
         "connector_idempotency_mismatch"},
        {"rules before decoding", "v3",
         [](auto& i) {
             // Both the decoding parameters and the safety identifier are broken here, and the
             // contract code is reported, so contract rules are checked before the decoding
             // parameters.
             decoding(i, "{}");
             i.safetyIdentifier = "x";
         },
         "connector_task_contract_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh invocation per case keeps one case's change from leaking into the next.
        ConnectorInvocation invocation = valid(c.protocol);
        c.change(invocation);
        const Status verdict = validate_connector_invocation(invocation);
        if (c.code == nullptr) {
            // The error text is only streamed when the verdict fails, so it is never read from a
            // passing Status.
            EXPECT_TRUE(verdict) << verdict.error().text();
        } else {
            ASSERT_FALSE(verdict);
            EXPECT_EQ(verdict.error(), c.code);
        }
    }
}

// Members come out in declaration order, while keys inside JSON values such as the payload are
// sorted ("a" before "b" before "question", "y" before "z"). Absent optionals are written as null,
// not left out.
TEST(ConnectorInvocationTest, CompactTextHasDeclarationOrderAndSortedValues) {
    ConnectorInvocation invocation = valid("v2");
    invocation.providerIdempotencyKey.reset();
    // 0.5 is written back as 0.5, while the whole-number 30 below keeps its ".0".
    invocation.timeoutSeconds = 0.5;
    invocation.task.timeout_seconds = 0.5;
    const auto text = connector_invocation_to_json(invocation);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"task":{"system_contract":"Answer as the schema says.","payload":{"a":{"y":2,"z":1},"b":1,)"
              R"("question":"VAT?"},"response_schema_name":"answer","response_schema":{"type":"object"},)"
              R"("max_output_tokens":1000,"timeout_seconds":0.5,"decoding_parameters":{"tools":"disabled"},)"
              R"("repair_feedback":null,"idempotency_key":"task-key-1"},"requiredModelRevision":"gpt-6.1-sol",)"
              R"("providerIdempotencyKey":null,"timeoutSeconds":0.5,"maxOutputTokens":1000,"protocolVersion":"v2",)"
              R"("safetyIdentifier":")" + std::string(64, 'a') + R"("})");

    // 30 seconds is written 30.0; the encoded bytes are the same text.
    const ConnectorInvocation whole = valid("v3");
    // For a valid invocation encode_connector_invocation gives the same text as
    // connector_invocation_to_json; for an invalid one it returns the validation code instead.
    const auto encoded = encode_connector_invocation(whole);
    ASSERT_TRUE(encoded);
    EXPECT_NE(encoded->find(R"("timeout_seconds":30.0,)"), std::string::npos);
    EXPECT_NE(encoded->find(R"("timeoutSeconds":30.0,)"), std::string::npos);
    EXPECT_EQ(*encoded, *connector_invocation_to_json(whole));

    ConnectorInvocation bad = valid("v3");
    bad.safetyIdentifier = "x";
    EXPECT_EQ(encode_connector_invocation(bad).error(), "connector_task_contract_invalid");
}

// from_argument accepts the outer invocation and the nested task either as a named object, in any
// member order, or as a positional array in declaration order. Mixing the two forms also works,
// and all three read to the same text.
TEST(ConnectorInvocationTest, ObjectAndArrayFormsReadTheSame) {
    const std::string task_object =
        R"({"idempotency_key":"task-key-1","system_contract":"c","payload":{},"response_schema_name":"n",)"
        R"("response_schema":{},"max_output_tokens":5,"timeout_seconds":2,"decoding_parameters":{"tools":"disabled"}})";
    const std::string task_array = R"(["c",{},"n",{},5,2,{"tools":"disabled"},null,"task-key-1"])";
    // The outer array continues after the task: model revision, provider key (null), timeout,
    // tokens, protocol, safety identifier.
    const std::string tail = R"(,"gpt-6.1-sol",null,2,5,"v2",")" + std::string(64, 'b') + R"("])";
    const auto from_object = ConnectorInvocation::from_argument(nlohmann::json::parse(
        R"({"safetyIdentifier":")" + std::string(64, 'b') + R"(","task":)" + task_object +
        R"(,"requiredModelRevision":"gpt-6.1-sol","timeoutSeconds":2,"maxOutputTokens":5,"protocolVersion":"v2"})"));
    const auto from_array = ConnectorInvocation::from_argument(nlohmann::json::parse("[" + task_array + tail));
    const auto mixed = ConnectorInvocation::from_argument(nlohmann::json::parse("[" + task_object + tail));
    ASSERT_TRUE(from_object) << from_object.error();
    ASSERT_TRUE(from_array) << from_array.error();
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_EQ(*connector_invocation_to_json(*from_object), *connector_invocation_to_json(*from_array));
    EXPECT_EQ(*connector_invocation_to_json(*from_object), *connector_invocation_to_json(*mixed));
    // The object form leaves providerIdempotencyKey and repair_feedback out, and they read as
    // absent.
    EXPECT_FALSE(from_object->providerIdempotencyKey);
    EXPECT_FALSE(from_object->task.repair_feedback);
    EXPECT_TRUE(validate_connector_invocation(*from_array));
}

TEST(ConnectorInvocationTest, ReaderRefusals) {
    const std::string task = R"(["c",{},"n",{},5,2,{"tools":"disabled"},null,"task-key-1"])";
    const std::string safety = "\"" + std::string(64, 'b') + "\"";
    struct Case {
        std::string text;
        const char* reason_part;
    };
    // Arrays must have exactly 7 outer or 9 task elements, in either direction. Object forms
    // refuse unknown names and report missing ones. Integer members refuse 5.0, 5e0 and -5, float
    // members refuse a quoted number, and string members refuse numbers, including inside
    // repair_feedback.
    const std::vector<Case> cases = {
        {"[" + task + R"(,"gpt-6.1-sol",null,2,5,"v2"])", "expected struct ConnectorInvocation with 7 elements"},
        {"[" + task + R"(,"gpt-6.1-sol",null,2,5,"v2",)" + safety + ",1]", "fewer elements in array"},
        {R"("text")", "expected struct ConnectorInvocation"},
        {R"({"task":)" + task + "}", "missing field `requiredModelRevision`"},
        {R"({"tasks":1})", "unknown field `tasks`"},
        {"[" + task + R"(,"gpt-6.1-sol",null,2,5.0,"v2",)" + safety + "]", "u64"},
        {"[" + task + R"(,"gpt-6.1-sol",null,2,5e0,"v2",)" + safety + "]", "u64"},
        {"[" + task + R"(,"gpt-6.1-sol",null,2,-5,"v2",)" + safety + "]", "u64"},
        {"[" + task + R"(,"gpt-6.1-sol",null,"2",5,"v2",)" + safety + "]", "f64"},
        {"[" + task + R"(,"gpt-6.1-sol",7,2,5,"v2",)" + safety + "]", "string"},
        {R"([["c",{},"n",{},5,2,{"tools":"disabled"},null],"gpt-6.1-sol",null,2,5,"v2",)" + safety + "]",
         "expected struct AdapterRequest with 9 elements"},
        {R"([["c",{},"n",{},5,2,{"tools":"disabled"},["ok",1],"task-key-1"],"gpt-6.1-sol",null,2,5,"v2",)" + safety +
             "]",
         "string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = ConnectorInvocation::from_argument(nlohmann::json::parse(c.text));
        ASSERT_FALSE(read);
        // Only part of the reason is matched, so the wording around it may change.
        EXPECT_NE(read.error().find(c.reason_part), std::string::npos) << read.error();
    }
}

// The unsigned members read plain integers: "-0" is the integer zero, not a
// negative number.
TEST(ConnectorInvocationTest, MinusZeroReadsAsTheIntegerZero) {
    const std::string safety = "\"" + std::string(64, 'b') + "\"";
    const auto text = [&](const char* task_tokens, const char* tokens) {
        return std::string(R"([["c",{},"n",{},)") + task_tokens + R"(,2,{"tools":"disabled"},null,"task-key-1"],)" +
               R"("gpt-6.1-sol",null,2,)" + tokens + R"(,"v2",)" + safety + "]";
    };
    for (const auto& [task_tokens, tokens] : {std::pair{"-0", "5"}, std::pair{"5", "-0"}}) {
        SCOPED_TRACE(std::string(task_tokens) + " " + tokens);
        // This goes through read_call_arguments_json, not nlohmann::json::parse, and -0 is placed
        // in either token slot in turn.
        const auto read = ConnectorInvocation::from_argument(*read_call_arguments_json(text(task_tokens, tokens)));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->task.max_output_tokens, task_tokens == std::string("-0") ? 0u : 5u);
        EXPECT_EQ(read->maxOutputTokens, tokens == std::string("-0") ? 0u : 5u);
    }
}

TEST(ConnectorInvocationTest, RepairFeedbackLimitsCountCharacters) {
    // The arguments are the item limit, the character limit and the list; an empty list is within
    // any limits.
    EXPECT_FALSE(repair_feedback_exceeds_limits(10, 200, {}));
    EXPECT_FALSE(repair_feedback_exceeds_limits(1, 2, {"\xc3\xa9\xc3\xa9"}));  // two characters, four bytes
    EXPECT_TRUE(repair_feedback_exceeds_limits(1, 2, {"\xc3\xa9\xc3\xa9\xc3\xa9"}));
    EXPECT_TRUE(repair_feedback_exceeds_limits(1, 200, {"a", "b"}));
    // With an item limit of zero, even one empty entry is over it.
    EXPECT_TRUE(repair_feedback_exceeds_limits(0, 200, {""}));
}

}  // namespace
}  // namespace velmo

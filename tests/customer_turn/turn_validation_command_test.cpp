// validate_customer_turn and validate_question_advisor_turn as the page calls
// them: through the program's dispatcher, with the turn as a JSON argument.
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "host/memory_host.h"
#include "main/invoke_dispatcher.h"
#include "turn_fixture.h"

namespace velmo {
namespace {

using host::ReplyRecord;

// Runs a command through the in-memory host and waits for it. Each command must answer exactly
// once, and a failure names the command.
ReplyRecord call(const std::string& command, const nlohmann::json& arguments) {
    ReplyRecord reply = host::call_and_wait(&invoke_dispatcher, command, arguments);
    EXPECT_EQ(reply.answers, 1) << command;
    return reply;
}

// Writes the program's Json sorted and parses the text as nlohmann::json, the form the page's
// arguments take.
nlohmann::json page_value(const Json& value) { return nlohmann::json::parse(write_json_sorted(value)); }

nlohmann::json arguments(const std::string& kind, const Json& turn) {
    return nlohmann::json{{"kind", kind}, {"turn", page_value(turn)}};
}

// True only for a rejected reply whose text is a JSON string starting with the host's
// argument-error text for this command and key. The prefix is built with an empty detail, so any
// detail wording after it is ignored.
bool names_key(const ReplyRecord& reply, const std::string& command, const std::string& key) {
    const auto prefix = nlohmann::json::parse(host::argument_error_text(command, key, "")).get<std::string>();
    const auto text = nlohmann::json::parse(reply.text);
    return reply.state == ReplyRecord::State::rejected && text.is_string() && text.get<std::string>().starts_with(prefix);
}

// A rejected reply carries its code as a JSON string, so the expected text is the code in quotes.
void expect_rejected_with(const ReplyRecord& reply, const std::string& code) {
    EXPECT_EQ(reply.state, ReplyRecord::State::rejected);
    EXPECT_EQ(reply.text, "\"" + code + "\"");
}

// The same turn passes for codex_subscription and is refused for fake_local. A null turn, changed
// instructions and a fractional count each reach the rules and get their own code. A missing kind,
// a numeric kind or a missing turn is refused earlier, by the argument reader.
TEST(TurnValidationCommandTest, CustomerTurn) {
    Json turn = test::load_turn_fixture("customer-research-preparer.json");
    ReplyRecord ok = call("validate_customer_turn", arguments("codex_subscription", turn));
    EXPECT_EQ(ok.state, ReplyRecord::State::resolved);
    EXPECT_EQ(ok.text, "null");

    expect_rejected_with(call("validate_customer_turn", arguments("fake_local", turn)),
                         "connector_interactive_runtime_unavailable");
    // Any JSON value is a turn argument; the rules refuse it, not the reader.
    expect_rejected_with(call("validate_customer_turn", nlohmann::json{{"kind", "openai_api"}, {"turn", nullptr}}),
                         "connector_turn_contract_invalid");
    Json changed = turn;
    changed["body"]["instructions"] = "Another prompt.";
    expect_rejected_with(call("validate_customer_turn", arguments("openai_api", changed)),
                         "connector_turn_prompt_mismatch");
    // Numbers keep their kind across the call: 1.0 is not an integer.
    nlohmann::json fractional = arguments("openai_api", turn);
    // Parsed from text so the value stays a floating-point 1.0 instead of becoming the integer 1.
    fractional["turn"]["max_input_tokens"] = nlohmann::json::parse("1.0");
    expect_rejected_with(call("validate_customer_turn", fractional), "connector_turn_contract_invalid");

    // Arguments the wrapper cannot read never reach the rules.
    EXPECT_TRUE(names_key(call("validate_customer_turn", nlohmann::json{{"turn", page_value(turn)}}),
                          "validate_customer_turn", "kind"));
    EXPECT_TRUE(names_key(call("validate_customer_turn", nlohmann::json{{"kind", 1}, {"turn", page_value(turn)}}),
                          "validate_customer_turn", "kind"));
    EXPECT_TRUE(names_key(call("validate_customer_turn", nlohmann::json{{"kind", "openai_api"}}),
                          "validate_customer_turn", "turn"));
}

// This turn passes for codex_subscription, is a contract error for openai_api, and is unavailable
// for fake_local. A checksum of 64 'a' characters is refused as a mismatch.
TEST(TurnValidationCommandTest, QuestionAdvisorTurn) {
    Json turn = test::load_turn_fixture("advisor-non-ascii.json");  // issued for codex_subscription
    ReplyRecord ok = call("validate_question_advisor_turn", arguments("codex_subscription", turn));
    EXPECT_EQ(ok.state, ReplyRecord::State::resolved);
    EXPECT_EQ(ok.text, "null");
    expect_rejected_with(call("validate_question_advisor_turn", arguments("openai_api", turn)),
                         "connector_turn_contract_invalid");
    expect_rejected_with(call("validate_question_advisor_turn", arguments("fake_local", turn)),
                         "connector_interactive_runtime_unavailable");
    Json changed = turn;
    changed["question_checksum_sha256"] = std::string(64, 'a');
    expect_rejected_with(call("validate_question_advisor_turn", arguments("codex_subscription", changed)),
                         "connector_advisor_checksum_mismatch");
    EXPECT_TRUE(names_key(call("validate_question_advisor_turn", nlohmann::json{{"kind", "openai_api"}}),
                          "validate_question_advisor_turn", "turn"));
}

}  // namespace
}  // namespace velmo

// Reading the Codex program's event stream into an answer or a failure, and
// the turn documents into what one Codex call needs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/url_checks.h"
#include "sidecar_runtime/sidecar_launch.h"
#include "connector/capability_receipt.h"
#include "connector/connector_invocation_command.h"
#include "turn_types/provider_reply.h"
#include "sidecar/codex_turn.h"
#include "sidecar/sidecar_modes.h"

namespace velmo::sidecar {
namespace {

// The answer schema for every case: an object with one required string member, answer, and no
// other members. The failure table relies on both rules.
const char* kSchema = R"({"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"],"additionalProperties":false})";

// value() throws if kSchema does not parse.
Json schema() { return read_json(kSchema).value(); }

// Wraps the answer in one agent_message completion event. text_json must already be a JSON string
// literal, so the answer object arrives as escaped text inside it.
std::string answer_line(const std::string& text_json) {
    return R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":)" + text_json + "}}\n";
}

// The opening events of a turn. The table shows they are not enough on their own for an answer.
const std::string kStart = R"({"type":"thread.started","thread_id":"t"})" "\n" R"({"type":"turn.started"})" "\n";
// A non-fatal error item: AnswerAndUsage includes it and still succeeds.
const std::string kWarning =
    R"({"type":"item.completed","item":{"id":"item_0","type":"error","message":"Model metadata not found"}})" "\n";
// The closing event. Its usage supplies the token counts; only input and output tokens are
// checked.
const std::string kDone =
    R"({"type":"turn.completed","usage":{"input_tokens":21,"cached_input_tokens":0,"output_tokens":9}})" "\n";

TEST(CodexEvents, AnswerAndUsage) {
    // Exit code 0 with the events in order. text keeps the answer string as sent, and value holds
    // it parsed.
    auto result = read_codex_events(kStart + kWarning + answer_line(R"("{\"answer\":\"hi\"}")") + kDone, 0, schema());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, R"({"answer":"hi"})");
    EXPECT_EQ(result->value, Json::parse(R"({"answer":"hi"})"));
    EXPECT_EQ(result->input_tokens, 21u);
    EXPECT_EQ(result->output_tokens, 9u);
}

TEST(CodexEvents, FailuresTable) {
    const std::string good = answer_line(R"("{\"answer\":\"hi\"}")");
    // One action, seen as started and then completed under the same id.
    const std::string command =
        R"({"type":"item.started","item":{"id":"item_2","type":"command_execution","command":"ls"}})" "\n"
        R"({"type":"item.completed","item":{"id":"item_2","type":"command_execution","command":"ls"}})" "\n";
    const std::string search = R"({"type":"item.completed","item":{"id":"item_3","type":"web_search","query":"q"}})" "\n";
    struct Case {
        const char* name;
        std::string events;
        int exit_code;
        const char* code;
    };
    // Rows: a turn needs a turn.completed with non-negative integer usage, and an answer that
    // parses and fits the schema. A nonzero exit fails even when the events are good. A 401
    // message maps to not authenticated. Any tool action beside the answer is rejected.
    const Case cases[] = {
        {"no events at all", "", 0, "connector_sidecar_response_invalid"},
        {"not JSON", "not json\n", 0, "connector_sidecar_response_invalid"},
        {"event without a type", "{\"item\":{}}\n", 0, "connector_sidecar_response_invalid"},
        {"no turn.completed", kStart + good, 0, "connector_sidecar_response_invalid"},
        {"no answer", kStart + kDone, 0, "connector_sidecar_response_invalid"},
        {"usage as a float", kStart + good + R"({"type":"turn.completed","usage":{"input_tokens":21.0,"output_tokens":9}})" "\n",
         0, "connector_sidecar_response_invalid"},
        {"negative usage", kStart + good + R"({"type":"turn.completed","usage":{"input_tokens":-1,"output_tokens":9}})" "\n",
         0, "connector_sidecar_response_invalid"},
        {"answer not JSON", kStart + answer_line(R"("hi")") + kDone, 0, "connector_sidecar_response_invalid"},
        {"answer with an extra member", kStart + answer_line(R"("{\"answer\":\"hi\",\"x\":1}")") + kDone, 0,
         "connector_sidecar_response_invalid"},
        {"answer without the required member", kStart + answer_line(R"("{}")") + kDone, 0,
         "connector_sidecar_response_invalid"},
        {"turn failed", kStart + R"({"type":"turn.failed","error":{"message":"stream closed"}})" "\n", 1,
         "connector_sidecar_failed"},
        {"refused key", kStart + R"({"type":"error","message":"unexpected status 401 Unauthorized"})" "\n"
                            R"({"type":"turn.failed","error":{"message":"unexpected status 401 Unauthorized"}})" "\n",
         1, "connector_codex_not_authenticated"},
        {"good events but Codex failed", kStart + good + kDone, 1, "connector_sidecar_failed"},
        {"a command ran beside the answer", kStart + command + good + kDone, 0, "connector_tool_action_rejected"},
    };
    for (const auto& c : cases) {
        auto result = read_codex_events(c.events, c.exit_code, schema());
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().code.text(), c.code) << c.name;
    }
    // One action, seen started and completed, counts once; two count twice.
    auto one = read_codex_events(kStart + command + good + kDone, 0, schema());
    // The error keeps how many actions were seen and the event type, which is the item type
    // prefixed with codex.
    EXPECT_EQ(one.error().tool_action_count, 1u);
    EXPECT_EQ(one.error().event_type, "codex.command_execution");
    // failure_report writes its members in this fixed order, with filesystem_cleanup_failed set to
    // false here.
    EXPECT_EQ(failure_report(one.error()),
              R"({"error_code":"connector_tool_action_rejected","event_type":"codex.command_execution","tool_action_count":1,"filesystem_cleanup_failed":false})");
    auto two = read_codex_events(kStart + command + search + good + kDone, 0, schema());
    // The command and the search have different ids, so they count separately.
    EXPECT_EQ(two.error().tool_action_count, 2u);
}

TEST(TurnPlans, CustomerTurnIntoOneCall) {
    auto turn = read_json(R"({"invocation_id":"i","requested_model_identifier":"m","timeout_seconds":600,
        "body":{"model":"m","instructions":"Do it.","input":[{"role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]}],
        "tools":[],"reasoning":{"effort":"max"},"text":{"format":{"type":"json_schema","name":"n","schema":{"type":"object"},"strict":true}}}})")
                    .value();
    // plan_from_turn reduces the turn document to a model, instructions, a prompt, a reasoning
    // effort and a timeout.
    auto plan = plan_from_turn(turn);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->model, "m");
    EXPECT_EQ(plan->instructions, "Do it.");
    // The text parts of a single user item are joined with a newline.
    EXPECT_EQ(plan->prompt, "a\nb");
    EXPECT_EQ(plan->reasoning_effort, "max");
    EXPECT_EQ(plan->timeout_seconds, 600.0);

    // Changes one member by JSON pointer on a copy and returns "accepted" or the error code,
    // leaving turn itself unchanged.
    auto refused = [&](const char* pointer, const Json& value) {
        Json changed = turn;
        changed[Json::json_pointer(pointer)] = value;
        auto result = plan_from_turn(changed);
        return result ? std::string("accepted") : result.error().text();
    };
    // Function tools and image input give turn_unsupported. A model differing from
    // requested_model_identifier, a zero or text timeout, or an array schema give control_invalid.
    EXPECT_EQ(refused("/body/tools", Json::parse(R"([{"type":"function","name":"search_corpus"}])")),
              "connector_codex_turn_unsupported");
    EXPECT_EQ(refused("/body/input/0/content", Json::parse(R"([{"type":"input_image","image_url":"x"}])")),
              "connector_codex_turn_unsupported");
    EXPECT_EQ(refused("/body/model", "other"), "connector_codex_control_invalid");
    EXPECT_EQ(refused("/timeout_seconds", 0), "connector_codex_control_invalid");
    EXPECT_EQ(refused("/timeout_seconds", "30"), "connector_codex_control_invalid");
    EXPECT_EQ(refused("/body/text/format/schema", Json::array()), "connector_codex_control_invalid");

    // Several items keep their order and roles.
    Json history = turn;
    history["body"]["input"] = Json::parse(R"([{"role":"user","content":"q"},{"role":"assistant","content":"a"},{"role":"user","content":"r"}])");
    // With several items, each item is headed by its role in brackets, and items are separated by
    // a blank line.
    EXPECT_EQ(plan_from_turn(history)->prompt, "[user]\nq\n\n[assistant]\na\n\n[user]\nr");
}

TEST(TurnPlans, ExchangeReplyPassesTheDesktopShape) {
    // The third field is read back as input_tokens in the sidecar documents test below; here it is
    // 0 and the fourth is 7.
    TurnAnswer answer{R"({"answer":"x"})", Json::parse(R"({"answer":"x"})"), 0, 7};
    // The token counts appear both inside content.usage and at the top level of the reply, and the
    // two must agree.
    Json reply = exchange_reply(answer);
    const Json& content = reply["content"];
    EXPECT_FALSE(content.contains("model"));
    EXPECT_EQ(content["status"], "completed");
    EXPECT_TRUE(content["output"].is_array());
    EXPECT_TRUE(content["usage"]["input_tokens"].is_number_unsigned());
    EXPECT_EQ(content["usage"]["input_tokens"], reply["input_tokens"]);
    EXPECT_EQ(content["usage"]["output_tokens"], reply["output_tokens"]);
    // The cost is marked unknown, and the model revision, reported identifier, cost and currency
    // are all null.
    EXPECT_EQ(reply["cost_known"], false);
    for (const char* member : {"served_provider_model_revision", "provider_reported_model_identifier",
                               "estimated_customer_cost", "currency"})
        EXPECT_TRUE(reply[member].is_null()) << member;
    // The first output item's first content text is the answer text exactly as sent.
    EXPECT_EQ(content["output"][0]["content"][0]["text"], R"({"answer":"x"})");
}

}  // namespace
}  // namespace velmo::sidecar

// The real sign-in link: the sidecar's "login" mode with the Codex program
// beside it, in a private network namespace (Codex's sign-in callback port is
// fixed), read through the desktop's own link check.
namespace velmo::sidecar {
namespace {

TEST(SidecarLogin, TheRealLinkPassesTheDesktopsCheck) {
    const std::string build = VELMO_BINARY_DIR;
    // Skips when no Codex program is built beside the sidecar. It also skips when no private
    // network namespace can be made, trying a user-mapped namespace first and then a plain one.
    if (!std::filesystem::exists(build + "/codex")) GTEST_SKIP() << "no Codex program beside the sidecar";
    if (std::system("unshare --net --map-root-user true >/dev/null 2>&1") != 0 &&
        std::system("unshare --net true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no private network namespace here";
    // One folder per process serves as working directory, HOME and data root, so the sidecar
    // touches no real user files.
    const auto scratch = std::filesystem::temp_directory_path() /
                         ("velmo-sidecar-login-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    // The sidecar gets the desktop's kind of environment; "cancel" follows the
    // first line, as the desktop's cancel does.
    const std::string command =
        "cd '" + scratch.string() + "' && (sleep 3; echo cancel) | "
        "unshare --net $( [ \"$(id -u)\" = 0 ] || echo --map-root-user ) "
        "env -i PATH=/usr/bin:/bin HOME='" + scratch.string() + "' XDG_DATA_HOME='" + scratch.string() + "/data' '" +
        build + "/velmo-codex-sidecar' login; echo \"exit=$?\"";
    // popen reads stdout only. The echo at the end appends the sidecar's exit status, so the test
    // can check it from the output.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    ::pclose(pipe);
    // The folder is removed before any assertion, so a failing check does not leave it behind.
    std::filesystem::remove_all(scratch);

    ASSERT_NE(output.find("exit=0"), std::string::npos) << output;
    // The first line must be a JSON object whose single member is authorization_url.
    const std::string first_line = output.substr(0, output.find('\n'));
    auto message = read_json(first_line);
    ASSERT_TRUE(message && message->is_object() && message->size() == 1) << output;
    const std::string link = (*message)["authorization_url"].get<std::string>();
    // The link goes through the desktop's own check, and the checked link must start with the
    // authorize path and carry no fragment.
    auto checked = check_external_https_url(link);
    ASSERT_TRUE(checked.has_value()) << link;
    EXPECT_EQ(checked->rfind("https://auth.openai.com/oauth/authorize?", 0), 0u) << *checked;
    EXPECT_EQ(checked->find('#'), std::string::npos);
}

}  // namespace
}  // namespace velmo::sidecar

// What the sidecar writes, read by the desktop's own readers and checks.
namespace velmo::sidecar {
namespace {

TEST(SidecarDocuments, PassTheDesktopsChecks) {
    // Large token counts check that the numbers survive the sidecar's writer and the desktop's
    // reader.
    TurnAnswer answer{R"({"answer":"x"})", Json::parse(R"({"answer":"x"})"), 1'000'000, 100'000};
    // The invocation reply's bytes go through the desktop's reader and then its sidecar check, and
    // the checked content must equal the parsed answer.
    auto run = provider_reply_from_bytes(write_json_record(invocation_reply(answer)));
    ASSERT_TRUE(run.has_value()) << run.error();
    auto checked = velmo::check_sidecar_provider_reply(*run);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->content, answer.value);

    // The exchange reply is read by the desktop's provider reply parser, which keeps input_tokens
    // intact.
    auto exchange = parse_provider_reply_object(exchange_reply(answer));
    ASSERT_TRUE(exchange.has_value()) << exchange.error();
    EXPECT_EQ(exchange->input_tokens, 1'000'000u);

    // A 64-character hex string is used as the contract digest and is expected back unchanged from
    // the desktop's check.
    const std::string sha = std::string(64, 'a');
    Json receipt = capability_receipt("gpt-6.1-sol", answer, "codex-cli 0.169.0", 1, 2, sha);
    // The receipt is written and read back before the desktop check, which is given the same model
    // name the receipt was made for.
    auto desktop = check_codex_capability_receipt(read_json(write_json_record(receipt)).value(), "gpt-6.1-sol", "reference");
    ASSERT_TRUE(desktop.has_value()) << desktop.error().text();
    EXPECT_EQ((*desktop)["codex_version"], "codex-cli 0.169.0");
    EXPECT_EQ((*desktop)["request_contract_sha256"], sha);
    // Every failure report the sidecar writes is read back with its code and
    // its tool-action members.
    for (const char* code : {"connector_sidecar_response_invalid", "connector_codex_not_authenticated",
                             "connector_codex_home_unavailable", "connector_codex_turn_unsupported",
                             "connector_official_runtime_unavailable", "connector_auth_failed"}) {
        // Each code survives failure_report followed by sidecar_failure_error, with no event type
        // and no tool-action count.
        EXPECT_EQ(codex::sidecar_failure_error(failure_report({ErrorCode(code), std::nullopt, std::nullopt})).text(), code);
    }
    const std::string refused = failure_report({ErrorCode("connector_tool_action_rejected"), "codex.command_execution", 1});
    // parse_sidecar_failure recovers the count, the event type and the cleanup flag. A receipt
    // checked against a different model name must be refused.
    auto report = codex::parse_sidecar_failure(refused);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->tool_action_count, 1u);
    EXPECT_EQ(report->event_type, "codex.command_execution");
    EXPECT_EQ(report->filesystem_cleanup_failed, false);

    // A receipt for another model is the desktop's refusal, not a pass.
    EXPECT_FALSE(check_codex_capability_receipt(receipt, "gpt-6-astra", "reference").has_value());
}

}  // namespace
}  // namespace velmo::sidecar

// invoke_dispatcher over the real command table.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "common/error_code.h"
#include "host/memory_host.h"
#include "main/invoke_dispatcher.h"
#include "shell/deployment_config.h"
#include "context/deployment_constants.h"

namespace velmo {
namespace {

using host::ReplyRecord;
using namespace std::chrono_literals;
using Mode = shell::CommandMode;

// Sends one call through the host's delivery path to invoke_dispatcher with a fresh in-memory
// application. It returns the reply slot, so tests can read the answer at once or wait for a task
// to give it.
std::shared_ptr<host::ReplySlot> dispatch(const std::string& command,
                                          std::variant<nlohmann::json, host::RawPayload> arguments) {
    return host::deliver_call(&invoke_dispatcher, command, std::move(arguments),
                              std::make_shared<host::MemoryApplication>());
}

bool names_key(const ReplyRecord& reply, const std::string& command, const std::string& key) {
    // The expected prefix is the host's argument error for this key with an empty third argument,
    // parsed from its JSON string form. A reply therefore matches on the command and key whatever
    // detail follows.
    const auto prefix = nlohmann::json::parse(host::argument_error_text(command, key, "")).get<std::string>();
    const auto text = nlohmann::json::parse(reply.text);
    return reply.state == ReplyRecord::State::rejected && text.is_string() &&
           text.get<std::string>().starts_with(prefix);
}

// Every command with its mode and its first keyed argument ("" when it reads
// none from the page).
const std::map<std::string, std::pair<Mode, std::string>> kExpected = {
    {"credential_get", {Mode::synchronous, "name"}},
    {"credential_set", {Mode::synchronous, "name"}},
    {"credential_delete", {Mode::synchronous, "name"}},
    {"device_public_keys", {Mode::synchronous, "scope"}},
    {"next_proof_counter", {Mode::synchronous, "scope"}},
    {"sign_with_device_key", {Mode::synchronous, "payloadB64"}},
    {"delete_device_credentials", {Mode::synchronous, "scope"}},
    {"open_task_envelope", {Mode::synchronous, "ciphertextB64"}},
    {"seal_customer_delivery", {Mode::synchronous, "identity"}},
    {"open_customer_delivery", {Mode::synchronous, "identity"}},
    {"deployment_config", {Mode::synchronous, ""}},
    {"journey_mode_requested", {Mode::synchronous, ""}},
    {"journey_config", {Mode::synchronous, ""}},
    {"record_journey_receipt", {Mode::synchronous, "receipt"}},
    {"record_journey_failure", {Mode::synchronous, "stage"}},
    {"close_recorded_journey", {Mode::synchronous, "successful"}},
    {"export_memorandum", {Mode::synchronous, "caseId"}},
    {"export_professional_memo", {Mode::synchronous, "caseId"}},
    {"open_external_https", {Mode::synchronous, "url"}},
    {"validate_customer_turn", {Mode::synchronous, "kind"}},
    {"validate_question_advisor_turn", {Mode::synchronous, "kind"}},
    {"retire_customer_turn", {Mode::synchronous, "kind"}},
    {"retire_question_advisor_turn", {Mode::synchronous, "kind"}},
    {"recover_customer_turn", {Mode::synchronous, "kind"}},
    {"recover_question_advisor_turn", {Mode::synchronous, "kind"}},
    {"customer_turn_retirement", {Mode::synchronous, "kind"}},
    {"question_advisor_turn_retirement", {Mode::synchronous, "kind"}},
    {"assert_customer_turn_absent", {Mode::synchronous, "kind"}},
    {"assert_question_advisor_turn_absent", {Mode::synchronous, "kind"}},
    {"codex_cancel_login", {Mode::synchronous, ""}},
    {"prepare_customer_turn", {Mode::asynchronous, "kind"}},
    {"prepare_question_advisor_turn", {Mode::asynchronous, "kind"}},
    {"invoke_customer_turn", {Mode::asynchronous, "kind"}},
    {"invoke_question_advisor_turn", {Mode::asynchronous, "kind"}},
    {"invoke_connector", {Mode::asynchronous, "kind"}},
    {"connector_preflight", {Mode::asynchronous, "kind"}},
    {"connector_capability_check", {Mode::asynchronous, "kind"}},
    {"codex_login", {Mode::asynchronous, "onProgress"}},
    {"codex_logout", {Mode::asynchronous, ""}},
    {"codex_auth_status", {Mode::asynchronous, ""}},
    {"close_customer_runtime", {Mode::asynchronous, ""}},
    {"close_interactive_app", {Mode::asynchronous, ""}},
};

// The table must list each name once and carry exactly one callable per entry: a run function when
// synchronous and a task when asynchronous. Its names and modes must then equal kExpected, without
// regard to the keys.
TEST(CommandTable, HoldsExactlyTheProgramsCommandsAndModes) {
    std::map<std::string, Mode> table;
    for (const auto& entry : command_table()) {
        EXPECT_TRUE(table.emplace(std::string(entry.name), entry.mode).second) << "twice: " << entry.name;
        EXPECT_EQ(entry.mode == Mode::synchronous, entry.run != nullptr) << entry.name;
        EXPECT_EQ(entry.mode == Mode::asynchronous, entry.task != nullptr) << entry.name;
    }
    std::map<std::string, Mode> expected;
    for (const auto& [name, info] : kExpected) expected.emplace(name, info.first);
    EXPECT_EQ(table, expected);
}

// A raw payload fails the first keyed argument of every command that reads
// one: each is answered exactly once, by its wrapper, before any body runs.
TEST(Dispatcher, ARawPayloadIsRefusedNamingEachCommandsFirstKey) {
    for (const auto& [name, info] : kExpected) {
        // Commands that read no keyed argument have nothing for a raw payload to fail, so they are
        // skipped here.
        if (info.second.empty()) continue;
        SCOPED_TRACE(name);
        // The two bytes of "{}" arrive as a raw payload rather than parsed JSON. Even an
        // object-looking body must therefore be refused at the first key.
        auto slot = dispatch(name, host::RawPayload{'{', '}'});
        // Only a synchronous command must have answered by the time dispatch returns. An
        // asynchronous one may still be pending, which is why every case then waits on the slot.
        if (info.first == Mode::synchronous) {
            EXPECT_NE(slot->get().state, ReplyRecord::State::pending) << "answered before the dispatcher returned";
        }
        ASSERT_TRUE(slot->wait(10s));
        EXPECT_TRUE(names_key(slot->get(), name, info.second)) << slot->get().text;
        // The answer count shows the wrapper replied once and no body replied a second time.
        EXPECT_EQ(slot->get().answers, 1);
    }
}

TEST(Dispatcher, OnlyTheExactNameIsHandled) {
    // Near misses of a real name: case changes, leading or trailing spaces, a dropped or extra
    // letter, the empty name, a hyphen, and a trailing NUL kept by the explicit 15-byte length.
    // The last one swaps the underscore for a two-byte sequence.
    for (const std::string& name : std::vector<std::string>{"Credential_get", "CREDENTIAL_GET", "credential_get ", " credential_get", "credential_ge",
                                   "credential_gets", "", "credential-get", std::string("credential_get\0", 15),
                                   std::string("credential\xc2\xa0get")}) {
        SCOPED_TRACE(name);
        // make_call builds the call and its slot without delivering it. This lets the test read
        // invoke_dispatcher's return value directly.
        auto prepared = host::make_call(name, nlohmann::json{{"name", "x"}}, nullptr);
        EXPECT_FALSE(invoke_dispatcher(std::move(prepared.call)));
        // Released without an answer of the program's: the host gives its own.
        EXPECT_EQ(prepared.slot->get().state, ReplyRecord::State::pending);
    }
    // Through the full delivery path, an unhandled name is answered with the host's own not-found
    // text.
    auto unknown = dispatch("Credential_get", nlohmann::json::object());
    EXPECT_EQ(unknown->get().text, host::not_found_text("Credential_get"));
}

TEST(Dispatcher, SynchronousCommandsAnswerBeforeReturningAndBadArgumentsNameTheFirstKey) {
    // export_professional_memo: every unusable revision is refused before its body.
    for (const char* revision : {"1.5", "-1", "4294967296", "1.0", "\"1\"", "null"}) {
        SCOPED_TRACE(revision);
        // No wait is needed: a synchronous command has answered before dispatch returns.
        auto slot = dispatch("export_professional_memo",
                             nlohmann::json{{"caseId", "c"}, {"revision", nlohmann::json::parse(revision)},
                                            {"format", "json"}, {"content", "x"}});
        EXPECT_TRUE(names_key(slot->get(), "export_professional_memo", "revision")) << slot->get().text;
    }
    // Both arguments missing: the first is named.
    auto slot = dispatch("credential_set", nlohmann::json::object());
    EXPECT_TRUE(names_key(slot->get(), "credential_set", "name")) << slot->get().text;
    // With name now valid, a number in place of value moves the rejection to the second key.
    slot = dispatch("credential_set", nlohmann::json{{"name", "n"}, {"value", 42}});
    EXPECT_TRUE(names_key(slot->get(), "credential_set", "value")) << slot->get().text;
    // kind and turn pass, so the rejection names the third key; a null turn is not what is refused
    // here.
    slot = dispatch("retire_customer_turn", nlohmann::json{{"kind", "k"}, {"turn", nullptr}, {"expectedResponseChecksum", 5}});
    EXPECT_TRUE(names_key(slot->get(), "retire_customer_turn", "expectedResponseChecksum")) << slot->get().text;
}

TEST(Dispatcher, DeploymentConfigAnswersBeforeReturningWithItsRecordInOrder) {
    // An empty object, an object trying to set serviceOrigin, and an empty raw payload all yield
    // the same built-in reply. This shows the command reads nothing from the page.
    for (const auto& arguments : std::vector<std::variant<nlohmann::json, host::RawPayload>>{
             nlohmann::json::object(), nlohmann::json{{"serviceOrigin", "https://other.example"}},
             host::RawPayload{}}) {
        // The call runs without an application, and it must still resolve before invoke_dispatcher
        // returns.
        auto prepared = host::make_call("deployment_config", arguments, nullptr);
        ASSERT_TRUE(invoke_dispatcher(std::move(prepared.call)));
        const auto reply = prepared.slot->get();
        ASSERT_EQ(reply.state, ReplyRecord::State::resolved) << reply.text;
        // The key order is fixed as serviceOrigin, supabaseUrl, supabaseAnonKey, so the bytes are
        // compared exactly.
        EXPECT_EQ(reply.text, std::string(R"({"serviceOrigin":")") + deployment::kServiceOrigin +
                                  R"(","supabaseUrl":")" + deployment::kSupabaseUrl + R"(","supabaseAnonKey":")" +
                                  deployment::kSupabaseAnonKey + R"("})");
        // The same bytes as the configuration's own reply writer.
        EXPECT_EQ(reply.text, deployment_config_json(*deployment_config()));
        EXPECT_EQ(reply.answers, 1);
    }
}

TEST(Dispatcher, AsynchronousCommandsAreHandledAtOnceAndAnsweredByTheirTask) {
    // kind is given but turn is missing, so the task refuses the call naming turn. It is answered
    // only once.
    auto slot = dispatch("prepare_customer_turn", nlohmann::json{{"kind", "openai_api"}});
    ASSERT_TRUE(slot->wait(10s));
    EXPECT_TRUE(names_key(slot->get(), "prepare_customer_turn", "turn")) << slot->get().text;
    EXPECT_EQ(slot->get().answers, 1);

    // A body's failure reaches the page as the bare code string.
    auto status = dispatch("codex_auth_status", nlohmann::json::object());
    ASSERT_TRUE(status->wait(10s));
    EXPECT_EQ(status->get().state, ReplyRecord::State::rejected);
    const auto code = nlohmann::json::parse(status->get().text);
    ASSERT_TRUE(code.is_string());
    EXPECT_TRUE(is_error_code_text(code.get<std::string>())) << status->get().text;
}

}  // namespace
}  // namespace velmo

#include "host/page_bridge.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "context/application_context.h"
#include "main/invoke_dispatcher.h"

namespace velmo::host {
namespace {

// Main-thread tasks are queued and run by the test, as the event loop would.
class FakeTransport final : public PageTransport {
public:
    void post_to_main(std::function<void()> task) override {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }
    bool deliver_channel_message(std::uint64_t generation_of_page, std::uint64_t channel_id,
                                 const std::string& json_text) override {
        if (generation_of_page != generation) return false;
        delivered.emplace_back(channel_id, json_text);
        return true;
    }
    std::uint64_t page_generation() const override { return generation; }
    void request_exit(int code) override { exit_codes.push_back(code); }

    void run_tasks() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex);
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }

    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    std::vector<std::pair<std::uint64_t, std::string>> delivered;
    std::atomic<std::uint64_t> generation{1};
    std::vector<int> exit_codes;
};

class PageBridgeTest : public ::testing::Test {
protected:
    PageBridgeTest() : bridge(std::make_shared<PageBridge>(context::build_application_context(), transport)) {}

    // Sends one message and returns the envelopes answered (run on "main").
    std::vector<nlohmann::json> call(const nlohmann::json& message, context::CallSource source = {true, "main"}) {
        std::vector<nlohmann::json> answers;
        bridge->handle_message(message.dump(), source,
                               [&answers](std::string envelope) { answers.push_back(nlohmann::json::parse(envelope)); });
        transport.run_tasks();
        return answers;
    }

    static nlohmann::json error(const std::string& text) { return {{"ok", false}, {"error", text}}; }

    FakeTransport transport;
    std::shared_ptr<PageBridge> bridge;
};

TEST_F(PageBridgeTest, ProgramCommandsReachTheHandlerWithTheirArguments) {
    std::vector<std::string> seen;
    bridge->set_command_handler([&](IpcCall call) {
        seen.push_back(call.command + " " + std::get<nlohmann::json>(call.arguments).dump());
        if (call.command == "credential_get") {
            call.reply->reject("\"credential_store_unavailable\"");
            return true;
        }
        if (call.command == "deployment_config") {
            call.reply->resolve("{\"serviceOrigin\":\"https://api.velmo.test\"}");
            return true;
        }
        return false;
    });
    EXPECT_EQ(call({{"cmd", "deployment_config"}, {"args", nlohmann::json::object()}}),
              (std::vector<nlohmann::json>{{{"ok", true}, {"value", {{"serviceOrigin", "https://api.velmo.test"}}}}}));
    // A failed command rejects with the bare code.
    EXPECT_EQ(call({{"cmd", "credential_get"}, {"args", {{"name", "x"}}}}),
              std::vector<nlohmann::json>{error("credential_store_unavailable")});
    // Not handled: the host's not-found text.
    EXPECT_EQ(call({{"cmd", "Credential_get"}}), std::vector<nlohmann::json>{error("command Credential_get not found")});
    EXPECT_EQ(seen, (std::vector<std::string>{"deployment_config {}", "credential_get {\"name\":\"x\"}",
                                              "Credential_get {}"}));
}

TEST_F(PageBridgeTest, EveryCallIsAnsweredExactlyOnce) {
    std::unique_ptr<Reply> parked;
    bridge->set_command_handler([&](IpcCall call) {
        if (call.command == "silent") return true;  // handled, reply dropped unanswered
        if (call.command == "twice") {
            call.reply->resolve("1");
            call.reply->resolve("2");
            call.reply->reject("\"x\"");
            return true;
        }
        if (call.command == "later") {
            parked = std::move(call.reply);
            return true;
        }
        return false;
    });
    EXPECT_EQ(call({{"cmd", "silent"}}), std::vector<nlohmann::json>{error("command ended without a reply")});
    EXPECT_EQ(call({{"cmd", "twice"}}), (std::vector<nlohmann::json>{{{"ok", true}, {"value", 1}}}));

    // A reply given on another thread arrives through the main thread.
    std::vector<nlohmann::json> answers;
    bridge->handle_message(R"({"cmd":"later"})", {true, "main"},
                           [&](std::string envelope) { answers.push_back(nlohmann::json::parse(envelope)); });
    transport.run_tasks();
    EXPECT_TRUE(answers.empty());
    std::thread worker([&] { parked->resolve("\"done\""); });
    worker.join();
    EXPECT_TRUE(answers.empty());
    transport.run_tasks();
    EXPECT_EQ(answers, (std::vector<nlohmann::json>{{{"ok", true}, {"value", "done"}}}));
    // A reply released later without an answer still answers once.
    bridge->handle_message(R"({"cmd":"later"})", {true, "main"},
                           [&](std::string envelope) { answers.push_back(nlohmann::json::parse(envelope)); });
    std::thread([&] { parked.reset(); }).join();
    transport.run_tasks();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], error("command ended without a reply"));
}

TEST_F(PageBridgeTest, AccessChecks) {
    int reached = 0;
    bridge->set_command_handler([&](IpcCall call) {
        ++reached;
        call.reply->resolve("null");
        return true;
    });
    // Another origin reaches nothing, not even the program's commands.
    for (const char* command : {"credential_get", "deployment_config", "host:event|listen", "host:updater|check"}) {
        EXPECT_EQ(call({{"cmd", command}}, {false, "main"}),
                  std::vector<nlohmann::json>{error(std::string("command ") + command + " not allowed")});
    }
    // Host commands outside the grants are refused; the program goes on.
    for (const char* command : {"host:event|emit", "host:window|close", "host:webview|toggle_devtools",
                                "host:resources|close"}) {
        EXPECT_EQ(call({{"cmd", command}}),
                  std::vector<nlohmann::json>{error(std::string("command ") + command + " not allowed")});
    }
    // Another window label is granted no host command.
    EXPECT_EQ(call({{"cmd", "host:updater|check"}}, {true, "second"}),
              std::vector<nlohmann::json>{error("command host:updater|check not allowed")});
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(call({{"cmd", "credential_get"}}).at(0)["ok"], true);
    EXPECT_EQ(reached, 1);
}

TEST_F(PageBridgeTest, MalformedMessages) {
    using namespace std::string_literals;
    // Besides plain syntax errors, what only a strict reading refuses: a byte
    // order mark, text hidden behind a NUL byte, an unpaired surrogate.
    for (const std::string text : {""s, "[]"s, "{}"s, "{\"cmd\":1}"s, "not json"s, "{\"args\":{}}"s,
                                   "\xEF\xBB\xBF{\"cmd\":\"credential_get\"}"s, "{\"cmd\":\"credential_get\"}\0junk"s,
                                   "{\"cmd\":\"credential_get\",\"args\":{\"name\":\"\\udc00\"}}"s}) {
        std::vector<nlohmann::json> answers;
        bridge->handle_message(text, {true, "main"},
                               [&](std::string envelope) { answers.push_back(nlohmann::json::parse(envelope)); });
        transport.run_tasks();
        EXPECT_EQ(answers, std::vector<nlohmann::json>{error("invalid host message")}) << text;
    }
}

TEST_F(PageBridgeTest, ArgumentsAreReadLikeEveryOtherOutsideJson) {
    std::string seen;
    std::vector<std::pair<std::string, std::string>> repeats;
    bridge->set_command_handler([&](IpcCall call) {
        seen = std::get<nlohmann::json>(call.arguments).dump();
        for (const auto& member : call.repeated_members) repeats.emplace_back(member.object, member.name);
        call.reply->resolve("null");
        return true;
    });
    // "-0" is an integer (zero), "-0.0" a binary64; a repeated member keeps
    // its last value, and the call says where it was (inside the arguments).
    bridge->handle_message(R"({"cmd":"credential_get","args":{"n":-0,"f":-0.0,"d":1,"d":2,"r":{"e":1,"e":1}}})",
                           {true, "main"}, [](std::string) {});
    transport.run_tasks();
    EXPECT_EQ(seen, R"({"d":2,"f":-0.0,"n":0,"r":{"e":1}})");
    EXPECT_EQ(repeats, (std::vector<std::pair<std::string, std::string>>{{"", "d"}, {"/r", "e"}}));
}

TEST_F(PageBridgeTest, DeeplyNestedArgumentsAreRefusedWithoutCrashing) {
    // A value nested far past the reader's limit must travel by move only;
    // copying it would recurse until the stack runs out.
    constexpr int kDepth = 300000;
    std::string text = R"({"cmd":"validate_customer_turn","args":{"kind":"openai_api","turn":)";
    text.append(kDepth, '[');
    text.append(kDepth, ']');
    text += "}}";
    bridge->set_command_handler(&invoke_dispatcher);
    std::vector<nlohmann::json> answers;
    bridge->handle_message(text, {true, "main"},
                           [&](std::string envelope) { answers.push_back(nlohmann::json::parse(envelope)); });
    transport.run_tasks();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["ok"], false);
    EXPECT_NE(answers[0]["error"].get<std::string>().find("turn"), std::string::npos) << answers[0];
}

TEST_F(PageBridgeTest, UpdateCheckFailsAtOnce) {
    EXPECT_EQ(call({{"cmd", "host:updater|check"}}),
              std::vector<nlohmann::json>{error("update check refused: no update endpoint is configured")});
    EXPECT_EQ(call({{"cmd", "host:updater|download_and_install"}, {"args", {{"rid", 3}}}}),
              std::vector<nlohmann::json>{error("update not found: the handle names no offered update")});
    const auto missing = call({{"cmd", "host:updater|install"}});
    EXPECT_EQ(missing.at(0)["ok"], false);
}

TEST_F(PageBridgeTest, CloseRequestListenersAndChannels) {
    EXPECT_FALSE(bridge->has_listener(kCloseRequestedEvent));
    const auto listened =
        call({{"cmd", "host:event|listen"}, {"args", {{"event", kCloseRequestedEvent}, {"handler", {{"velmoChannel", 9}}}}}});
    ASSERT_EQ(listened.at(0)["ok"], true);
    const auto listener_id = listened.at(0)["value"].get<std::uint64_t>();
    EXPECT_TRUE(bridge->has_listener(kCloseRequestedEvent));
    EXPECT_EQ(bridge->emit(kCloseRequestedEvent, nullptr), 1u);
    ASSERT_EQ(transport.delivered.size(), 1u);
    EXPECT_EQ(transport.delivered[0].first, 9u);
    EXPECT_EQ(nlohmann::json::parse(transport.delivered[0].second),
              (nlohmann::json{{"event", kCloseRequestedEvent}, {"id", listener_id}, {"payload", nullptr}}));

    // A new page drops the listeners of the old one.
    transport.generation = 2;
    bridge->page_replaced();
    EXPECT_FALSE(bridge->has_listener(kCloseRequestedEvent));

    const auto again =
        call({{"cmd", "host:event|listen"}, {"args", {{"event", kCloseRequestedEvent}, {"handler", {{"velmoChannel", 4}}}}}});
    const auto id = again.at(0)["value"].get<std::uint64_t>();
    EXPECT_EQ(call({{"cmd", "host:event|unlisten"}, {"args", {{"event", kCloseRequestedEvent}, {"eventId", id}}}}),
              (std::vector<nlohmann::json>{{{"ok", true}, {"value", nullptr}}}));
    EXPECT_FALSE(bridge->has_listener(kCloseRequestedEvent));
    EXPECT_EQ(call({{"cmd", "host:event|listen"}, {"args", {{"event", "x"}, {"handler", "velmoChannel"}}}}).at(0)["ok"],
              false);
}

// A page whose process died may leave commands running; the page is loaded
// again only once they are over. A call counts until its handling is over
// (its reply released), not merely until it answered.
TEST_F(PageBridgeTest, TheCallsOfAGonePageAreWaitedForUntilTheirHandlingIsOver) {
    std::vector<IpcCall> held;
    bridge->set_command_handler([&](IpcCall call) {
        held.push_back(std::move(call));  // as a detached task holds it
        return true;
    });
    std::vector<nlohmann::json> answers;
    const auto send = [&](const char* command) {
        bridge->handle_message(nlohmann::json{{"cmd", command}}.dump(), {true, "main"},
                               [&answers](std::string envelope) { answers.push_back(nlohmann::json::parse(envelope)); });
    };
    send("invoke_customer_turn");
    send("codex_login");
    ASSERT_EQ(held.size(), 2u);

    // The page's process dies: generation 1 is gone, 2 has no page yet.
    transport.generation = 2;
    bridge->page_replaced();
    int fired = 0;
    bridge->when_calls_ended(1, [&] { ++fired; });
    transport.run_tasks();
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(bridge->calls_running_up_to(1), 2u);

    // A later page's call never holds the wait for the gone one.
    transport.generation = 3;
    send("invoke_question_advisor_turn");
    ASSERT_EQ(held.size(), 3u);
    IpcCall later = std::move(held[2]);
    held.pop_back();

    // Answered on a worker, but its task still runs: still waited for.
    std::thread([&] { held[0].reply->resolve("{\"done\":true}"); }).join();
    transport.run_tasks();
    EXPECT_EQ(fired, 0);
    std::thread([&] { held.erase(held.begin()); }).join();
    transport.run_tasks();
    EXPECT_EQ(fired, 0) << "the sign-in still runs";

    // The last one ends without an answer on a worker: the wait is over,
    // on the main thread, once.
    std::thread([&] { held.clear(); }).join();
    EXPECT_EQ(fired, 0) << "never inside the worker's release";
    transport.run_tasks();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(bridge->calls_running_up_to(1), 0u);
    EXPECT_EQ(bridge->calls_running_up_to(3), 1u);
    EXPECT_EQ(answers.size(), 2u) << "each call answered once, the dropped one with the no-reply text";

    // Nothing running: the wait ends on the next turn of the loop.
    bridge->when_calls_ended(2, [&] { ++fired; });
    EXPECT_EQ(fired, 1);
    transport.run_tasks();
    EXPECT_EQ(fired, 2);
    later.reply->resolve("null");
}

TEST_F(PageBridgeTest, ApplicationHandleExistsBeforeAnyCall) {
    // The run-event hook may need it when the window closes before the page
    // has called anything.
    const auto app = bridge->application();
    ASSERT_TRUE(app);
    app->request_exit(0);
    EXPECT_EQ(transport.exit_codes, std::vector<int>{0});
    EXPECT_EQ(bridge->application(), app);
}

TEST_F(PageBridgeTest, ChannelsFromReferences) {
    std::shared_ptr<Application> app;
    bridge->set_command_handler([&](IpcCall call) {
        app = call.app;
        call.reply->resolve("null");
        return true;
    });
    call({{"cmd", "codex_login"}});
    ASSERT_TRUE(app);
    for (const nlohmann::json& bad : {nlohmann::json("x"), nlohmann::json{{"velmoChannel", -1}},
                                      nlohmann::json{{"velmoChannel", 0}}, nlohmann::json{{"velmoChannel", 1.5}},
                                      nlohmann::json{{"velmoChannel", 1}, {"extra", 2}}, nlohmann::json::object()}) {
        EXPECT_EQ(app->channel_from_reference(bad), nullptr) << bad.dump();
    }
    auto channel = app->channel_from_reference(nlohmann::json{{"velmoChannel", 5}});
    ASSERT_TRUE(channel);
    std::thread([&] {
        EXPECT_TRUE(channel->send(R"({"started":true})"));
        EXPECT_TRUE(channel->send(R"({"authorization_url":"https://auth.example/x"})"));
    }).join();
    EXPECT_TRUE(transport.delivered.empty());  // only on the main thread
    transport.run_tasks();
    ASSERT_EQ(transport.delivered.size(), 2u);
    EXPECT_EQ(transport.delivered[0], std::make_pair(std::uint64_t{5}, std::string(R"({"started":true})")));
    // The page that created the channel is gone: nothing more is delivered.
    transport.generation = 7;
    EXPECT_FALSE(channel->send(R"({"late":true})"));

    app->request_exit(3);
    EXPECT_EQ(transport.exit_codes, std::vector<int>{3});
}

}  // namespace
}  // namespace velmo::host

// The Codex steps that need shortened limits or exact sizes: the sign-in's
// deadlines, the customer-home reply, and the exchange reply's checks.
#include "codex_operations/codex_login.h"
#include "codex_operations/codex_runtime_commands.h"
#include "codex_operations/codex_turn_steps.h"
#include "../customer_turn/turn_fixture.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "sidecar_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velmo::codex {
namespace {

using namespace std::chrono_literals;
using testing::SidecarScratch;
using testing::run_task;

class RecordingChannel final : public host::ProgressChannel {
public:
    // With reached, only that many messages reach the page; later ones find
    // it gone.
    explicit RecordingChannel(std::size_t reached = SIZE_MAX) : reached_(reached) {}
    bool send(std::string json_text) override {
        std::lock_guard lock(mutex_);
        if (messages_.size() >= reached_) return false;
        messages_.push_back(std::move(json_text));
        return true;
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::size_t reached_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

std::vector<std::string> input_lines(const SidecarScratch& scratch) {
    std::vector<std::string> lines;
    for (const auto& record : scratch.records("input_line")) lines.push_back(record["line"].get<std::string>());
    return lines;
}

// The short limits, with a sign-in limit only a lost cancel can reach.
void use_long_login_limits(std::chrono::seconds login) {
    SidecarTimeLimits limits = testing::short_limits();
    limits.login = login;
    limits.login_exit = 30s;
    set_sidecar_time_limits_for_tests(limits);
}

Result<std::string> login(const std::shared_ptr<RecordingChannel>& channel) {
    return run_task(codex_login(channel));
}

TEST(CodexLogin, TheDeadlineWritesTheCancelLineAndTimesOut) {
    SidecarScratch scratch;
    // Never prints and only ends, cleanly, once told to cancel.
    scratch.scenario({{"login", {{"read_stdin", false}, {"await_cancel", {{"exit_code", 0}}}}}});
    auto channel = std::make_shared<RecordingChannel>();
    const auto started = std::chrono::steady_clock::now();
    auto answer = login(channel);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "connector_auth_timeout") << "an exit 0 after the deadline is no sign-in";
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 15s) << "ended by the deadline";
    EXPECT_EQ(input_lines(scratch), std::vector<std::string>{"cancel"});
    EXPECT_EQ(channel->messages(), std::vector<std::string>{R"({"started":true})"});
    scratch.expect_nothing_left();
}

TEST(CodexLogin, ASidecarThatIgnoresTheCancelIsEndedAfterTheShortDeadline) {
    SidecarScratch scratch;
    // Reads the cancel line, then keeps its output open well past the limit.
    scratch.scenario({{"login", {{"read_stdin", false}, {"await_cancel", {{"sleep_ms", 20'000}}}}}});
    auto channel = std::make_shared<RecordingChannel>();
    asio::thread_pool pool(2);
    auto future = asio::co_spawn(pool, codex_login(channel), asio::use_future);
    for (int i = 0; i < 500 && channel->messages().empty(); ++i) std::this_thread::sleep_for(5ms);
    // The cancel may land before the loop runs: the channel keeps it.
    ASSERT_TRUE(codex_cancel_login().has_value());
    const auto cancelled = std::chrono::steady_clock::now();
    auto answer = future.get();
    const auto took = std::chrono::steady_clock::now() - cancelled;
    pool.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "connector_auth_timeout");
    // 500 ms after the cancel, then at most 500 ms for the exit: far below
    // the double's 20 s.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(scratch.wait_for_records("input_line").size(), 1u) << "the double stopped reading after one line";
    EXPECT_TRUE(codex_cancel_login().has_value()) << "after the run nothing is pending: null";
    scratch.expect_nothing_left();
}

// A sign-in whose page is gone (its process died) cannot be finished in the
// browser: it is cancelled at once, whether the page was gone before the run
// started or went while the link was on its way, instead of holding both run
// permits until its deadline.
TEST(CodexLogin, ASignInWhosePageIsGoneIsCancelled) {
    struct Case {
        const char* what;
        std::size_t reached;
        std::vector<std::string> messages;
    };
    const std::string link = "https://auth.openai.com/oauth/authorize?state=s1";
    const Case cases[] = {
        {"gone before the run", 0, {}},
        {"gone when the link comes", 1, {R"({"started":true})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SidecarScratch scratch;
        use_long_login_limits(120s);
        scratch.scenario({{"login",
                           {{"read_stdin", false},
                            {"stdout", R"({"authorization_url":")" + link + "\"}\n"},
                            {"await_cancel", {{"exit_code", 0}}}}}});
        auto channel = std::make_shared<RecordingChannel>(c.reached);
        const auto started = std::chrono::steady_clock::now();
        auto answer = login(channel);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), "connector_auth_cancelled");
        EXPECT_LT(took, 40s) << "ended by the cancel, not the deadline";
        EXPECT_EQ(input_lines(scratch), std::vector<std::string>{"cancel"});
        EXPECT_EQ(channel->messages(), c.messages);
        EXPECT_TRUE(codex_cancel_login().has_value()) << "nothing is left pending";
        scratch.expect_nothing_left();
    }
}

// Output and the cancel that complete together are both handled: the cancel
// first, then the bytes. The double holds back the end of a link line and
// writes it in the instant the cancel is raised; after the cancel line it
// writes one more line and exits 0. Dropping the bytes would glue the
// link's head to that line ("connector_auth_failed"); dropping the cancel
// would leave the double waiting until the deadline ("connector_auth_timeout").
// The deadlines are far beyond what a round takes on a loaded machine, so
// only a lost cancel can reach them.
TEST(CodexLogin, OutputArrivingWithTheCancelIsReadAndTheSignInEndsCancelled) {
    const std::string link = "https://auth.openai.com/oauth/authorize?state=s1";
    const std::string head = R"({"authorization_url":")" + link + R"(")";
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        SidecarScratch scratch;
        use_long_login_limits(60s);
        scratch.scenario({{"login",
                           {{"read_stdin", false},
                            {"stdout", head},
                            {"on_sigusr1", {{"stdout", "}\n"}}},
                            {"await_cancel", {{"stdout", "{\"after\":\"cancel\"}\n"}, {"exit_code", 0}}}}}});
        auto channel = std::make_shared<RecordingChannel>();
        asio::thread_pool pool(2);
        auto future = asio::co_spawn(pool, codex_login(channel), asio::use_future);
        const auto waiting = scratch.wait_for_records("awaiting_sigusr1");
        ASSERT_EQ(waiting.size(), 1u);
        for (int i = 0; i < 500 && channel->messages().empty(); ++i) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(2ms);  // the loop waits for output again
        const pid_t sidecar = waiting[0]["pid"].get<pid_t>();
        // Both orders, a few microseconds apart, to meet the loop's window.
        const auto apart = std::chrono::microseconds(round % 5 * 20);
        const auto raise_link = [&] { ASSERT_EQ(::kill(sidecar, SIGUSR1), 0); };
        const auto raise_cancel = [&] { ASSERT_TRUE(codex_cancel_login().has_value()); };
        if (round % 2 == 0) {
            raise_link();
            std::this_thread::sleep_for(apart);
            raise_cancel();
        } else {
            raise_cancel();
            std::this_thread::sleep_for(apart);
            raise_link();
        }
        auto answer = future.get();
        pool.join();
        ASSERT_FALSE(answer);
        ASSERT_EQ(answer.error().text(), "connector_auth_cancelled");
        EXPECT_EQ(input_lines(scratch), std::vector<std::string>{"cancel"});
        const auto messages = channel->messages();
        ASSERT_GE(messages.size(), 1u);
        EXPECT_EQ(messages[0], R"({"started":true})");
        // The link goes to the page only when it was read before the cancel.
        EXPECT_LE(messages.size(), 2u);
        scratch.expect_nothing_left();
    }
}

TEST(CustomerHome, OnlyTheReadyObjectPasses) {
    struct Case {
        const char* name;
        nlohmann::json behaviour;
        const char* code;  // nullptr: success
    };
    const std::string ready = R"({"status":"ready"})";
    const std::vector<Case> cases = {
        {"with line break", {{"stdout", ready + "\n"}}, nullptr},
        {"with blanks", {{"stdout", " {\n \"status\" : \"ready\" } "}}, nullptr},
        {"padded to the cap", {{"stdout", ready + std::string(4'096 - ready.size(), ' ')}}, nullptr},
        {"one byte past the cap", {{"stdout", ready + std::string(4'097 - ready.size(), ' ')}},
         "connector_response_too_large"},
        {"second member", {{"stdout", R"({"status":"ready","x":1})"}}, "connector_codex_control_invalid"},
        {"string alone", {{"stdout", R"("ready")"}}, "connector_codex_control_invalid"},
        {"empty", {{"stdout", ""}}, "connector_codex_control_invalid"},
        {"text after it", {{"stdout", ready + " x"}}, "connector_codex_control_invalid"},
        {"failure report", {{"stdout", R"({"error_code":"connector_codex_home_locked"})"}, {"exit_code", 1}},
         "connector_codex_home_locked"},
        {"never ends", {{"sleep_ms", 20'000}}, "connector_codex_runtime_cleanup_timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SidecarScratch scratch;
        nlohmann::json behaviour = c.behaviour;
        behaviour["read_stdin"] = false;
        scratch.scenario({{"customer-home-clear", behaviour}});
        Status ran = run_task(run_customer_home_operation("customer-home-clear"));
        if (c.code == nullptr) {
            EXPECT_TRUE(ran.has_value()) << ran.error().text();
        } else {
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error(), c.code);
        }
        scratch.expect_nothing_left();
    }
    SidecarScratch scratch;
    Status refused = run_task(run_customer_home_operation("customer-home"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "connector_codex_control_invalid");
    EXPECT_TRUE(scratch.records("start").empty());
}

Json reply_with(const std::function<void(Json&)>& change) {
    Json reply = *read_json(R"({"content":{"id":"r","model":null,"status":"completed","output":[],
        "usage":{"input_tokens":3,"output_tokens":4}},"input_tokens":3,"output_tokens":4,
        "served_provider_model_revision":null,"provider_reported_model_identifier":null,"cost_known":false,
        "estimated_customer_cost":null,"currency":null})");
    change(reply);
    return reply;
}

TEST(CodexTurnResult, ChecksInTheirOrder) {
    struct Case {
        const char* name;
        Json result;
        const char* code;
    };
    // A content of an exact compact size: the padding member fills it up.
    auto sized = [](std::size_t size) {
        return reply_with([size](Json& r) {
            r["content"]["pad"] = "";
            const std::size_t base = write_json(r["content"], JsonWriteOptions{})->size();
            r["content"]["pad"] = std::string(size - base, 'x');
        });
    };
    const std::vector<Case> cases = {
        {"plain", reply_with([](Json&) {}), nullptr},
        {"no model member", reply_with([](Json& r) { r["content"].erase("model"); }), nullptr},
        {"array form", *read_json(R"([{"status":"completed","output":[],"usage":{"input_tokens":0,
            "output_tokens":0}},0,0,null,null,false,null,null])"), nullptr},
        {"content at the limit", sized(2'097'152), nullptr},
        {"content past the limit", sized(2'097'153), "connector_turn_response_invalid"},
        {"model named", reply_with([](Json& r) { r["content"]["model"] = "gpt"; }), "connector_turn_response_invalid"},
        {"incomplete", reply_with([](Json& r) { r["content"]["status"] = "incomplete"; }),
         "connector_turn_response_invalid"},
        {"output not an array", reply_with([](Json& r) { r["content"]["output"] = Json::object(); }),
         "connector_turn_response_invalid"},
        {"usage as fraction", reply_with([](Json& r) { r["content"]["usage"]["input_tokens"] = 3.0; }),
         "connector_turn_response_invalid"},
        {"usage differs", reply_with([](Json& r) { r["output_tokens"] = 5; }), "connector_turn_response_invalid"},
        {"usage missing", reply_with([](Json& r) { r["content"].erase("usage"); }), "connector_turn_response_invalid"},
        {"cost known", reply_with([](Json& r) { r["cost_known"] = true; }), "connector_turn_response_invalid"},
        {"currency", reply_with([](Json& r) { r["currency"] = "EUR"; }), "connector_turn_response_invalid"},
        {"content not an object", reply_with([](Json& r) { r["content"] = Json::array(); }),
         "connector_turn_response_invalid"},
        {"unknown member", reply_with([](Json& r) { r["extra"] = 1; }), "connector_codex_control_invalid"},
        {"string", Json("reply"), "connector_codex_control_invalid"},
        {"number", Json(7), "connector_codex_control_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_codex_turn_result(c.result);
        if (c.code == nullptr) {
            ASSERT_TRUE(checked.has_value()) << checked.error().text();
            EXPECT_TRUE(json_equal(checked->content, c.result.is_array() ? c.result[0] : c.result["content"]));
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.code);
        }
    }
}

}  // namespace
}  // namespace velmo::codex

namespace velmo::codex {
namespace {

// A first customer turn of its own case (one input item).
Json first_customer_turn() {
    Json turn = test::load_turn_fixture("customer-intake-owner.json");
    turn["body"]["input"] = Json::array({turn["body"]["input"][0]});
    return turn;
}

// The reply comes far later than the short prepare limit, and the close
// waits long enough to drain it, so a loaded machine's slow starts cannot
// blur which of the two ended the request.
TEST(CodexPrepare, ASidecarThatDoesNotAnswerInTimeLeavesItsSessionClosed) {
    SidecarScratch scratch;
    SidecarTimeLimits limits = testing::short_limits();
    limits.customer_home = testing::kWideLimit;
    limits.close = 30s;
    set_sidecar_time_limits_for_tests(limits);
    scratch.scenario({{"customer-home-prepare", {{"read_stdin", false}, {"stdout", R"({"status":"ready"})"}}},
                      {"customer-home-clear", {{"read_stdin", false}, {"stdout", R"({"status":"ready"})"}}},
                      {"customer-runtime", {{"replies", nlohmann::json::array({{{"delay_ms", 12'000}}})}}}});
    const Json turn = first_customer_turn();
    const auto started = std::chrono::steady_clock::now();
    Status prepared = run_task(codex_control_prepare(turn));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "connector_codex_control_timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s) << "ended by the limit, not by the late reply";

    for (int attempt = 0; attempt < 2; ++attempt) {
        Status again = run_task(codex_control_prepare(turn));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "connector_codex_control_closed");
    }
    auto exchanged = run_task(codex_control_exchange(turn));
    ASSERT_FALSE(exchanged);
    EXPECT_EQ(exchanged.error(), "connector_codex_control_closed");
    EXPECT_EQ(scratch.records("request").size(), 1u) << "nothing was sent to the closed session";
    // The late reply is drained by the close: the sidecar then ends cleanly,
    // and the runtime is unbound again.
    Status shut = run_task(shutdown_codex_runtime());
    EXPECT_TRUE(shut.has_value()) << shut.error().text();
    scratch.expect_nothing_left();
}

}  // namespace
}  // namespace velmo::codex

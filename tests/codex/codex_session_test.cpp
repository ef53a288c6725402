// Runtime sidecar sessions against the sidecar double: the control channel's
// requests and replies, what a failure does to the channel, the close with
// its bounded wait and drain, and the diagnostics each leaves.

#include "codex_operations/codex_status.h"
#include "sidecar_sessions/codex_session.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "sidecar_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmo::codex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velmo::codex::testing::run_task;
using velmo::codex::testing::SidecarScratch;

// The request the tests send, including a non-ASCII character. It is written sorted, so the
// recorded request line must equal write_json_sorted(kTurn) embedded after id and method.
const Json kTurn = {{"contract_version", "velmo-customer-responses-turn-v1"},
                    {"case_id", "11111111-1111-4111-8111-111111111111"},
                    {"invocation_id", "22222222-2222-4222-8222-222222222222"},
                    {"role", "owner"},
                    {"body", {{"input", {{{"role", "user"}, {"content", "z\u00e9"}}}}}}};

// Folds a result into one comparable string, "ok" or the error code.
std::string outcome_of(const Result<Json>& result) { return result ? "ok" : result.error().text(); }

// Reads a diagnostics document; value() throws, failing the test, if the file is not valid JSON.
Json read_document(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return read_json(text.str()).value();
}

// Uses EXPECT rather than ASSERT, since the helper returns a value. On failure the session comes
// back without a sidecar, and callers that go on to use it check session->sidecar first.
std::shared_ptr<CodexSession> started_session(CodexSessionKind kind = CodexSessionKind::customer) {
    auto session = std::make_shared<CodexSession>(kind);
    auto sidecar = start_sidecar_runtime(kind);
    EXPECT_TRUE(sidecar.has_value()) << (sidecar ? "" : sidecar.error().text());
    if (sidecar) session->sidecar = std::move(*sidecar);
    return session;
}

// Under a wide limit unless a case names its own: a reply that comes must
// never be taken for a time-out on a loaded machine.
Result<Json> request(CodexSession& session, SidecarDuration limit = testing::kWideLimit,
                     std::string_view method = "prepare") {
    // run_task returns the coroutine's own result, so the coroutine has finished before the
    // by-reference captures of session and method go out of scope.
    return run_task([&]() -> asio::awaitable<Result<Json>> {
        co_return co_await send_control_request(*session.sidecar, method, &kTurn, limit);
    }());
}

// The shared_ptr is copied into the call, so the caller's pointer stays valid for inspecting the
// session after the close.
Status close(std::shared_ptr<CodexSession> session) { return run_task(close_sidecar_session(std::move(session))); }

// Each case gives the double one reply to send and checks both the outcome and what the failure
// did to the channel and the diagnostics.
TEST(CodexControlChannel, RepliesAreCheckedAgainstTheirRequest) {
    const std::string big_ok = std::string(R"({"id":1,"result":null})");
    // The reply keys are instructions to the double: raw text, padding to a length, an id offset,
    // an error code, a crash or a delay.
    const struct {
        const char* name;
        json reply;
        std::string expected;
    } cases[] = {
        {"null result", json::object(), "ok"},
        {"object result", {{"result", {{"any", 1}}}}, "ok"},
        {"carriage return before the line feed", {{"raw", "{\"id\":1,\"result\":null}\r\n"}}, "ok"},
        {"exactly the line limit", {{"pad_to", kControlLineLimit}}, "ok"},
        {"one byte over the line limit", {{"pad_to", kControlLineLimit + 1}}, "connector_codex_control_invalid"},
        {"another id", {{"id_offset", 1}}, "connector_codex_control_invalid"},
        {"id written 1.0", {{"raw", "{\"id\":1.0,\"result\":null}\n"}}, "connector_codex_control_invalid"},
        {"third member", {{"raw", "{\"id\":1,\"result\":null,\"x\":1}\n"}}, "connector_codex_control_invalid"},
        // {"id":1,"result":"<FF>"} and a line feed
        {"not UTF-8", {{"raw_hex", "7b226964223a312c22726573756c74223a22ff227d0a"}}, "connector_codex_control_invalid"},
        {"not JSON", {{"raw", "ready\n"}}, "connector_codex_control_invalid"},
        {"passed error code", {{"error_code", "connector_tool_action_rejected"}}, "connector_tool_action_rejected"},
        {"error code of 10 bytes", {{"error_code", "connector_"}}, "connector_codex_control_invalid"},
        {"error code with upper case", {{"error_code", "connector_Tool"}}, "connector_codex_control_invalid"},
        {"end of output mid-line", {{"eof_mid_line", true}}, "connector_codex_control_invalid"},
        {"crash mid-request", {{"crash", true}}, "connector_codex_control_invalid"},
        {"no reply within the limit", {{"delay_ms", 20'000}}, "connector_codex_control_timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SidecarScratch scratch;
        // The scenario is written before the start, so the double reads its replies when it
        // launches.
        scratch.scenario({{"customer-runtime", {{"replies", {c.reply}}}}});
        auto session = started_session();
        ASSERT_TRUE(session->sidecar.has_value());
        // Only the case that must time out runs under the short limit (its
        // double waits far longer); the others have a limit they cannot
        // reach on a loaded machine, so their answer never depends on speed.
        const bool times_out = c.expected == "connector_codex_control_timeout";
        // Only the time-out case runs under a 1.5 s limit, while its double waits 20 s.
        const SidecarDuration limit = times_out ? SidecarDuration(1500ms) : SidecarDuration(testing::kWideLimit);
        const auto began = std::chrono::steady_clock::now();
        const auto result = request(*session, limit);
        // The time-out case must end well before the double's 20 s delay, showing that the limit,
        // not the reply, ended the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - began, times_out ? 15s : 30s) << "bounded well below the limit or the double's wait";
        ASSERT_EQ(outcome_of(result), c.expected);
        if (c.expected == "ok") {
            // A good reply leaves the channel usable.
            EXPECT_FALSE(session->sidecar->channel_closed);
            // The request the sidecar saw: compact, sorted, id 1, the turn whole.
            const auto requests = scratch.records("request");
            ASSERT_EQ(requests.size(), 1u);
            // Compact, with members sorted, the id counting from 1, and the turn carried whole.
            EXPECT_EQ(requests[0]["line"], R"({"id":1,"method":"prepare","turn":)" + write_json_sorted(kTurn) + "}");
        } else {
            // Every failure closes the channel and the stdin pipe. Later requests are refused as
            // closed instead of reading a channel in an unknown state.
            EXPECT_TRUE(session->sidecar->channel_closed);
            EXPECT_FALSE(session->sidecar->stdin_pipe.valid());
            EXPECT_EQ(outcome_of(request(*session)), "connector_codex_control_closed");
        }
        // Success or failure, the last event is request_end with the request's id. A failure also
        // records its code under first_failure.
        const Json document = read_document(session->sidecar->diagnostics.path);
        const Json& last = document["events"].back();
        EXPECT_EQ(last["event"], "request_end");
        EXPECT_EQ(last["fields"]["success"], c.expected == "ok");
        EXPECT_EQ(last["fields"]["id"], 1);
        if (c.expected != "ok") {
            EXPECT_EQ(document["first_failure"]["code"], c.expected);
        }
        // Dropping the last reference kills the sidecar. expect_nothing_left then checks the
        // scratch for anything still left behind.
        session.reset();  // dropping the session kills the sidecar
        scratch.expect_nothing_left();
    }
}

// The second reply is sent twice. The copy left buffered answers request 3 with id 2, which the id
// check refuses.
TEST(CodexControlChannel, IdsCountUpAndALeftoverLineFailsTheNextRequest) {
    SidecarScratch scratch;
    scratch.scenario({{"customer-runtime", {{"replies", {json::object(), {{"duplicate", true}}, json::object()}}}}});
    auto session = started_session();
    ASSERT_EQ(outcome_of(request(*session)), "ok");
    ASSERT_EQ(outcome_of(request(*session, testing::kWideLimit, "exchange")), "ok");
    // The duplicate of reply 2 waits in the buffer and answers request 3.
    EXPECT_EQ(outcome_of(request(*session)), "connector_codex_control_invalid");
    // The third request was answered before the double read it.
    const auto requests = scratch.wait_for_records("request", 3);
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(json::parse(requests[i]["line"].get<std::string>())["id"], i + 1);
    EXPECT_EQ(json::parse(requests[1]["line"].get<std::string>())["method"], "exchange");
    // The id advanced to 4 although request 3 failed, so an id is never reused on the channel.
    EXPECT_EQ(session->sidecar->next_request_id, 4u);
    session.reset();
    scratch.expect_nothing_left();
}

// A zero limit and one just above 14460 s are refused before anything is written or logged, and
// the channel stays open. 14460 s itself is accepted, so the upper bound is inclusive.
TEST(CodexControlChannel, TimeLimitsAndCountersAreCheckedBeforeAnythingIsSent) {
    SidecarScratch scratch;
    scratch.scenario({{"customer-runtime", {{"default_reply", json::object()}}}});
    auto session = started_session();
    const auto events = [&] { return read_document(session->sidecar->diagnostics.path)["events"].size(); };
    const std::size_t before = events();
    EXPECT_EQ(outcome_of(request(*session, 0s)), "connector_codex_control_invalid");
    EXPECT_EQ(outcome_of(request(*session, std::chrono::seconds(14'460) + 1ns)), "connector_codex_control_invalid");
    EXPECT_EQ(events(), before) << "no request_start recorded";
    EXPECT_FALSE(session->sidecar->channel_closed);
    EXPECT_EQ(outcome_of(request(*session, std::chrono::seconds(14'460))), "ok");

    // An id above kControlIdMax is also refused before writing, but unlike a bad limit it closes
    // the channel, so the double records only the earlier request.
    session->sidecar->next_request_id = kControlIdMax + 1;  // beyond what a reply id can carry
    EXPECT_EQ(outcome_of(request(*session)), "connector_codex_control_invalid");
    EXPECT_TRUE(session->sidecar->channel_closed);
    EXPECT_EQ(scratch.records("request").size(), 1u) << "nothing written for the refused id";

    // A second sidecar is needed because the first one's channel is now closed; it shows
    // UINT64_MAX is refused as well.
    auto second = started_session();
    second->sidecar->next_request_id = UINT64_MAX;
    EXPECT_EQ(outcome_of(request(*second)), "connector_codex_control_invalid");
    session.reset();
    second.reset();
    scratch.expect_nothing_left();
}

TEST(CodexControlChannel, RequestLinesKeepTheirLimitAndForm) {
    // A close request carries no turn member, and every line ends with one line feed.
    EXPECT_EQ(build_control_request_line("close", 7, nullptr).value(), "{\"id\":7,\"method\":\"close\"}\n");
    const Json turn = {{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}};
    // kControlIdMax, 9007199254740991 or 2^53−1, is the largest accepted id. Nested members are
    // sorted too: a before b, and c before d.
    EXPECT_EQ(build_control_request_line("exchange", kControlIdMax, &turn).value(),
              "{\"id\":9007199254740991,\"method\":\"exchange\",\"turn\":{\"a\":{\"c\":3,\"d\":2},\"b\":1}}\n");
    using Refused = std::tuple<const char*, bool, std::uint64_t>;
    // Refused: close with a turn, prepare or exchange without one, an unknown method, id 0, and an
    // id past the maximum.
    for (auto [method, with_turn, id] : {Refused{"close", true, 1}, Refused{"prepare", false, 1},
                                         Refused{"exchange", false, 1}, Refused{"other", true, 1},
                                         Refused{"prepare", true, 0}, Refused{"prepare", true, kControlIdMax + 1}}) {
        EXPECT_FALSE(build_control_request_line(method, id, with_turn ? &turn : nullptr).has_value()) << method << id;
    }
    // {"id":1,"method":"prepare","turn":{"x":"..."}} at exactly the limit, and one byte more.
    const std::size_t overhead = std::string(R"({"id":1,"method":"prepare","turn":{"x":""}})").size();
    const Json exact = {{"x", std::string(kControlLineLimit - overhead, 'a')}};
    const auto line = build_control_request_line("prepare", 1, &exact);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->size(), kControlLineLimit + 1);
    const Json over = {{"x", std::string(kControlLineLimit - overhead + 1, 'a')}};
    EXPECT_FALSE(build_control_request_line("prepare", 1, &over).has_value());
}

// Parses reply text against the expected id 5. The reply must be exactly id plus one of result or
// error_code, with no other members and no duplicates.
TEST(CodexControlChannel, ReplyContentRules) {
    const struct {
        std::string content;
        std::string expected;
    } cases[] = {
        {R"( {"result":[1],"id":5} )", "ok"},
        {R"({"id":5,"error_code":"connector_x"})", "connector_x"},  // 11 bytes
        {"{\"id\":5,\"error_code\":\"connector_" + std::string(120, 'a') + "\"}", "connector_" + std::string(120, 'a')},
        {"{\"id\":5,\"error_code\":\"connector_" + std::string(121, 'a') + "\"}", "connector_codex_control_invalid"},
        {R"({"id":5,"error_code":7})", "connector_codex_control_invalid"},
        {R"({"id":5,"other":null})", "connector_codex_control_invalid"},
        {R"({"id":5})", "connector_codex_control_invalid"},
        {R"({"id":5,"result":1,"result":2})", "connector_codex_control_invalid"},
        {R"({"id":-5,"result":null})", "connector_codex_control_invalid"},
        {R"({"id":"5","result":null})", "connector_codex_control_invalid"},
        {R"({"id":5e0,"result":null})", "connector_codex_control_invalid"},
        {R"([5,null])", "connector_codex_control_invalid"},
        {R"({"id":5,"result":null}x)", "connector_codex_control_invalid"},
        {"", "connector_codex_control_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(outcome_of(parse_control_reply(c.content, 5)), c.expected);
    }
}

// A close is clean only when the sidecar exits 0 and its output drains within
// kSidecarCloseDrainCap bytes. Anything else marks the session unconfirmed and keeps its state.
TEST(CodexSessionClose, OnlyAnExitZeroWithItsOutputDrainedIsClean) {
    const struct {
        const char* name;
        json at_eof;
        bool clean;
        bool timeout;
    } cases[] = {
        {"exits 0", {{"exit_code", 0}}, true, false},
        {"exits 0 after exactly the drain limit", {{"stdout_fill", kSidecarCloseDrainCap}}, true, false},
        {"one byte over the drain limit", {{"stdout_fill", kSidecarCloseDrainCap + 1}}, false, false},
        {"exits 1", {{"exit_code", 1}}, false, false},
        {"killed", {{"signal", 9}}, false, false},
        {"stays alive", {{"sleep_ms", 20'000}}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SidecarScratch scratch;
        // The at_eof settings choose how the double ends: an exit code, a signal, filler output or
        // sleeping.
        scratch.scenario({{"advisor-runtime", {{"replies", {json::object()}}, {"at_eof", c.at_eof}}}});
        // Only the sidecar that stays alive meets the short close limit.
        if (!c.timeout) {
            SidecarTimeLimits limits = testing::short_limits();
            limits.close = testing::kWideLimit;
            set_sidecar_time_limits_for_tests(limits);
        }
        auto session = started_session(CodexSessionKind::advisor);
        ASSERT_EQ(outcome_of(request(*session)), "ok");
        // Gives the session state that a clean close must clear and an unconfirmed close must
        // keep.
        session->prepared_invocation_ids.push_back("inv");
        session->binding = kTurn;
        const auto diagnostics = session->sidecar->diagnostics.path;
        const auto began = std::chrono::steady_clock::now();
        const Status closed = close(session);
        EXPECT_LT(std::chrono::steady_clock::now() - began, c.timeout ? 15s : 30s);
        const Json last = read_document(diagnostics)["events"].back();
        EXPECT_EQ(last["event"], "sidecar_closed");
        EXPECT_EQ(last["fields"]["cleanup_timeout"], c.timeout);
        // Either way the sidecar is detached from the session and the kind is kept.
        EXPECT_FALSE(session->sidecar.has_value());
        EXPECT_EQ(session->kind, CodexSessionKind::advisor);
        // A clean close resets the session for reuse: no prepared invocations, no binding, closed
        // cleared.
        if (c.clean) {
            EXPECT_TRUE(closed.has_value());
            EXPECT_EQ(last["fields"]["exit_code"], 0);
            EXPECT_TRUE(session->prepared_invocation_ids.empty());
            EXPECT_FALSE(session->binding.has_value());
            EXPECT_FALSE(session->closed);
        } else {
            ASSERT_FALSE(closed.has_value());
            EXPECT_EQ(closed.error().text(), "connector_codex_cleanup_unconfirmed");
            EXPECT_TRUE(session->closed);
            EXPECT_TRUE(session->cleanup_unconfirmed);
            EXPECT_EQ(session->prepared_invocation_ids.size(), 1u);
            if (c.timeout) {
                EXPECT_TRUE(last["fields"]["exit_code"].is_null());
            }
            // A second close fails at once, changing nothing.
            const Status again = close(session);
            ASSERT_FALSE(again.has_value());
            EXPECT_EQ(again.error().text(), "connector_codex_cleanup_unconfirmed");
        }
        scratch.expect_nothing_left();
    }
}

// The grandchild keeps the output open after the sidecar exits, so the drain cannot finish and the
// close stays unconfirmed. expect_nothing_left shows the grandchild was still ended.
TEST(CodexSessionClose, AGrandchildHoldingTheOutputLeavesTheCloseUnconfirmedAndIsEnded) {
    SidecarScratch scratch;
    // Before its first reply the double starts a grandchild that inherits
    // its output and outlives it.
    scratch.scenario({{"customer-runtime", {{"replies", {{{"grandchild_ms", 20'000}}}}}}});
    auto session = started_session();
    ASSERT_EQ(outcome_of(request(*session)), "ok");
    const Status closed = close(session);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().text(), "connector_codex_cleanup_unconfirmed");
    EXPECT_EQ(scratch.records("grandchild").size(), 1u);
    scratch.expect_nothing_left();
}

// A session without a sidecar has nothing to confirm, so its close succeeds and resets closed and
// the prepared ids.
TEST(CodexSessionClose, ASessionWithoutSidecarClosesCleanAndTheStickyFlagStopsLaterWork) {
    SidecarScratch scratch;
    auto empty = std::make_shared<CodexSession>(CodexSessionKind::customer);
    empty->closed = true;
    empty->prepared_invocation_ids.push_back("x");
    ASSERT_TRUE(close(empty).has_value());
    EXPECT_FALSE(empty->closed);
    EXPECT_TRUE(empty->prepared_invocation_ids.empty());

    // An unconfirmed close, as the shutdown sees it: it sets the runtime's
    // flag, and from then on every Codex operation refuses.
    scratch.scenario({{"customer-runtime", {{"at_eof", {{"exit_code", 3}}}}}, {"status", {{"exit_code", 0}}}});
    auto session = started_session();
    ASSERT_FALSE(close(session).has_value());
    {
        // Copies the session's flag into the shared runtime state the way shutdown would; try_lock
        // assumes nothing else holds the lock.
        auto guard = codex_runtime_state().try_lock();
        (*guard)->cleanup_unconfirmed = session->cleanup_unconfirmed;
    }
    // The status operation refuses on the flag before launching anything, so only the runtime's
    // own start is recorded.
    const auto status = run_task(codex_auth_status());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text(), "connector_codex_cleanup_unconfirmed");
    EXPECT_EQ(scratch.records("start").size(), 1u) << "no status run was started";
    scratch.expect_nothing_left();
}

// Each block starts from its own scratch, so one failure mode cannot affect the next.
TEST(CodexSessionStart, FailuresLeaveNoSidecarBehind) {
    {
        SCOPED_TRACE("no sidecar beside the program");
        // The false argument makes the scratch leave out the sidecar program, so the start fails
        // after the diagnostics file was created.
        SidecarScratch scratch(false);
        const auto sidecar = start_sidecar_runtime(CodexSessionKind::customer);
        ASSERT_FALSE(sidecar.has_value());
        EXPECT_EQ(sidecar.error().text(), "connector_official_runtime_unavailable");
        // The diagnostics file was opened first and keeps its "native_start".
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.diagnostics_folder()),
                                std::filesystem::directory_iterator()),
                  1);
    }
    {
        // A diagnostics folder that is a symlink is refused before any sidecar is launched.
        SCOPED_TRACE("diagnostics folder is a link");
        SidecarScratch scratch;
        std::filesystem::create_directories(scratch.diagnostics_folder().parent_path());
        std::filesystem::create_directory_symlink(scratch.folder(), scratch.diagnostics_folder());
        const auto sidecar = start_sidecar_runtime(CodexSessionKind::customer);
        ASSERT_FALSE(sidecar.has_value());
        EXPECT_EQ(sidecar.error().text(), "connector_codex_diagnostics_unavailable");
        EXPECT_TRUE(scratch.records("start").empty());
    }
    {
        // The request fails on the diagnostics folder before writing. mark_session_closed then
        // closes both the session and its channel.
        SCOPED_TRACE("diagnostics folder removed before a request");
        SidecarScratch scratch;
        auto session = started_session();
        std::filesystem::remove_all(scratch.diagnostics_folder());
        EXPECT_EQ(outcome_of(request(*session)), "connector_codex_diagnostics_unavailable");
        EXPECT_TRUE(scratch.records("request").empty()) << "nothing sent";
        mark_session_closed(*session);
        EXPECT_TRUE(session->closed);
        EXPECT_TRUE(session->sidecar->channel_closed);
        session.reset();
        scratch.expect_nothing_left();
    }
    {
        // A fresh start logs exactly two events, the second being sidecar_started with the child's
        // pid. The sidecar's first argument is the kind's mode word.
        SCOPED_TRACE("the started event and the kind's mode word");
        SidecarScratch scratch;
        auto session = started_session(CodexSessionKind::advisor);
        const Json document = read_document(session->sidecar->diagnostics.path);
        ASSERT_EQ(document["events"].size(), 2u);
        EXPECT_EQ(document["events"][1]["event"], "sidecar_started");
        EXPECT_EQ(document["events"][1]["fields"]["pid"], session->sidecar->child.pid());
        const auto starts = scratch.wait_for_records("start");
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0]["argv"][1], "advisor-runtime");
        session.reset();
        scratch.expect_nothing_left();
    }
}

}  // namespace
}  // namespace velmo::codex

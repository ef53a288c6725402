// The Responses call of a turn, against the loopback fake provider: what
// crosses the wire, and the exact code for each kind of answer.

#include "customer_turn/responses_call.h"

#include "common/json_reader.h"
#include "common/json_writer.h"

#include "../peers/fake_provider_peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmo {
namespace {

using testing::FakeProviderPeer;

// Reads the named fixture from the source tree and parses it with read_json, throwing
// runtime_error with the fixture's name on a parse failure, so a test stops at once instead of
// running on an empty turn.
Json load_fixture(const std::string& name) {
    std::ifstream in(std::string(VELMO_SOURCE_DIR) + "/tests/customer_turn/fixtures/" + name);
    std::stringstream text;
    text << in.rdbuf();
    auto value = read_json(text.str());
    if (!value) throw std::runtime_error("fixture " + name);
    return *value;
}

// Builds the smallest reply these tests accept: completed status, one message output, and usage of
// 120 input and 30 output tokens. The model member is set last, so a caller can name a dated or
// different model.
Json valid_reply(const std::string& model = "gpt-6.1-sol") {
    auto reply = Json::parse(R"({"id":"resp_1","status":"completed","output":[{"type":"message"}],)"
                             R"("usage":{"input_tokens":120,"output_tokens":30}})");
    reply["model"] = model;
    return reply;
}

// Reduces a result to one string, "ok" on success or the error's text, so each table case compares
// its outcome with a single EXPECT_EQ.
std::string outcome(const Result<ProviderReply>& reply) {
    return reply ? std::string("ok") : reply.error().text();
}

// Each case changes one fresh valid reply and expects one code. A dated model passes, but the
// 2026-02-29 suffix is refused, so the date must be a real calendar day. The case with an object
// output and a wrong model expects the response-invalid code, so the document's shape is checked
// before its model.
TEST(ResponsesReply, ChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"valid", [](Json&) {}, "ok"},
        {"dated model", [](Json& r) { r["model"] = "gpt-6.1-sol-2024-02-29"; }, "ok"},
        {"impossible date", [](Json& r) { r["model"] = "gpt-6.1-sol-2026-02-29"; }, "connector_wrong_model_revision"},
        {"other model", [](Json& r) { r["model"] = "gpt-6-astra"; }, "connector_wrong_model_revision"},
        {"model missing", [](Json& r) { r.erase("model"); }, "connector_wrong_model_revision"},
        {"model null", [](Json& r) { r["model"] = nullptr; }, "connector_wrong_model_revision"},
        {"output not an array, model wrong too",
         [](Json& r) { r["output"] = Json::object(); r["model"] = "x"; }, "connector_turn_response_invalid"},
        {"output missing", [](Json& r) { r.erase("output"); }, "connector_turn_response_invalid"},
        {"document an array", [](Json& r) { r = Json::array({r}); }, "connector_turn_response_invalid"},
        {"input tokens at the limit", [](Json& r) { r["usage"]["input_tokens"] = 1'000'000u; }, "ok"},
        {"input tokens over", [](Json& r) { r["usage"]["input_tokens"] = 1'000'001u; }, "connector_turn_contract_invalid"},
        {"input tokens as 12.0", [](Json& r) { r["usage"]["input_tokens"] = 12.0; }, "connector_turn_contract_invalid"},
        {"input tokens negative", [](Json& r) { r["usage"]["input_tokens"] = -1; }, "connector_turn_contract_invalid"},
        {"output tokens at the limit", [](Json& r) { r["usage"]["output_tokens"] = 200'000u; }, "ok"},
        {"output tokens over", [](Json& r) { r["usage"]["output_tokens"] = 200'001u; }, "connector_turn_contract_invalid"},
        {"usage missing", [](Json& r) { r.erase("usage"); }, "connector_turn_contract_invalid"},
        {"rewritten document over the cap", [](Json& r) {
             // 1e5 is written back as 100000.0: under the cap as received, over it rewritten.
             r["pad"] = Json::array();
             // 240,000 elements, each rewritten as 100000.0 plus a comma, take 9 bytes apiece,
             // about 2,160,000 bytes, past the cap. As 1e5 they take 4 bytes apiece, about
             // 960,000.
             for (int i = 0; i < 240'000; ++i) r["pad"].push_back(1e5);
         }, "connector_turn_response_invalid"},
    };
    // Each case starts from its own fresh reply, so changes never carry over from one case to the
    // next. The case name goes into any failure message.
    for (const Case& c : cases) {
        Json reply = valid_reply();
        c.change(reply);
        EXPECT_EQ(outcome(check_responses_reply(reply, "gpt-6.1-sol")), c.expected) << c.name;
    }
}

// The reply keeps the whole document as content, and the dated model verbatim as the reported
// identifier. Fields the check does not fill (served revision, cost, currency) stay empty, with
// cost_known false.
TEST(ResponsesReply, ReplyCarriesTheWholeDocument) {
    const Json document = valid_reply("gpt-6.1-sol-2025-12-01");
    auto reply = check_responses_reply(document, "gpt-6.1-sol");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(json_equal(reply->content, document));
    EXPECT_EQ(reply->input_tokens, 120u);
    EXPECT_EQ(reply->output_tokens, 30u);
    EXPECT_EQ(reply->provider_reported_model_identifier, "gpt-6.1-sol-2025-12-01");
    EXPECT_EQ(reply->served_provider_model_revision, std::nullopt);
    EXPECT_FALSE(reply->cost_known);
    EXPECT_EQ(reply->estimated_customer_cost, std::nullopt);
    EXPECT_EQ(reply->currency, std::nullopt);
}

// One fake provider is shared by the whole suite. SetUp resets it before each test, so requests()
// lists only that test's own requests.
class ResponsesCallTest : public ::testing::Test {
protected:
    // The peer's directory is named with the process id, so separate test processes use separate
    // paths.
    static void SetUpTestSuite() {
        peer_ = new FakeProviderPeer(std::filesystem::temp_directory_path() /
                                     ("velmo-responses-" + std::to_string(getpid())));
    }
    static void TearDownTestSuite() { delete peer_; }
    void SetUp() override { peer_->reset(); }

    // Points the call at the fake through its CA file and connect_to target. The Host header check
    // below shows the request still names api.openai.com.
    static ProviderEndpoint endpoint() {
        ProviderEndpoint e;
        e.ca_file = peer_->ca_file();
        e.connect_to = peer_->connect_to();
        return e;
    }
    enum class Family { customer, question_advisor };
    // Sends the same turn, key and endpoint to either the customer or the question-advisor entry
    // point. By default it makes a customer call with a plain test key.
    static Result<ProviderReply> call(const Json& turn, const std::string& key = "sk-test-key",
                                      Family family = Family::customer) {
        return family == Family::customer ? call_responses_for_customer_turn(turn, key, endpoint())
                                          : call_responses_for_question_advisor_turn(turn, key, endpoint());
    }
    static FakeProviderPeer* peer_;
};

// Created in SetUpTestSuite and deleted in TearDownTestSuite, so it is valid only while the suite
// runs.
FakeProviderPeer* ResponsesCallTest::peer_ = nullptr;

// Python's own JSON writer, as an independent check of the sorted body.
std::string python_sorted(const std::string& text) {
    // Writes the body to a per-process temporary file. python3 then reloads it and writes it back
    // with sorted keys, compact separators and non-ASCII left unescaped. The captured output is
    // returned and the file removed.
    const auto path = std::filesystem::temp_directory_path() / ("velmo-body-" + std::to_string(getpid()));
    std::ofstream(path, std::ios::binary) << text;
    const std::string command = "/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1],encoding=\"utf-8\")),"
                                "sort_keys=True,separators=(\",\",\":\"),ensure_ascii=False))' " + path.string();
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[65536];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    std::filesystem::remove(path);
    return out;
}

// The key has a leading space and non-ASCII bytes. The Authorization header shows "Bearer "
// followed by the key exactly, so the key is neither trimmed nor escaped.
TEST_F(ResponsesCallTest, OneRequestWithKeyIdempotencyKeyAndSortedBody) {
    const Json turn = load_fixture("customer-intake-owner.json");
    auto reply = call(turn, " sk-\xC3\xA9-key");
    ASSERT_TRUE(reply) << reply.error().text();
    const auto seen = peer_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["path"], "/v1/responses");
    EXPECT_EQ(FakeProviderPeer::header(seen[0], "Host"), "api.openai.com");
    EXPECT_EQ(FakeProviderPeer::header(seen[0], "Authorization"), "Bearer  sk-\xC3\xA9-key");
    EXPECT_EQ(FakeProviderPeer::header(seen[0], "idempotency-key"), turn["idempotency_key"].get<std::string>());
    EXPECT_EQ(FakeProviderPeer::header(seen[0], "Content-Type"), "application/json");
    const std::string body = FakeProviderPeer::body(seen[0]);
    // The wire body must already be in the form Python's sorted, compact rendering gives, byte for
    // byte.
    EXPECT_EQ(body, python_sorted(body));
    auto sent = read_json(body);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(json_equal(*sent, turn["body"]));
    // The fake answers for the model the body named; the reply is the document.
    EXPECT_EQ(reply->content["model"], "gpt-6.1-sol");
    // 11 and 7 come from the fake provider's own answer, not from valid_reply's 120 and 30.
    EXPECT_EQ(reply->input_tokens, 11u);
    EXPECT_EQ(reply->output_tokens, 7u);
}

// The turn is sent once with the body as loaded and once with its members inserted in reverse.
// Equal bytes on the wire show the request writer fixes the member order itself.
TEST_F(ResponsesCallTest, BodyBytesDoNotDependOnMemberOrder) {
    Json turn = load_fixture("customer-intake-owner.json");
    Json reversed = Json::object();
    std::vector<std::string> keys;
    for (auto& [key, value] : turn["body"].items()) keys.push_back(key);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) reversed[*it] = turn["body"][*it];
    ASSERT_TRUE(call(turn));
    turn["body"] = reversed;
    ASSERT_TRUE(call(turn));
    const auto seen = peer_->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(FakeProviderPeer::body(seen[0]), FakeProviderPeer::body(seen[1]));
}

// Every case resets the fake and scripts one answer. 299 passes, so the whole 2xx range is
// success. A 302 is refused rather than followed. Empty or trailing text fails while reading,
// whereas "[1]" parses but fails the reply check.
TEST_F(ResponsesCallTest, AnswersGiveTheirCodes) {
    const Json turn = load_fixture("customer-intake-owner.json");
    const std::size_t cap = provider_reply_cap;
    const std::string reply_text = valid_reply().dump();
    // The body is the valid reply text padded with spaces to total bytes, sent with a length or
    // with chunked framing. A total of cap passes, and cap + 1 is too large in both framings.
    const auto padded = [&](std::size_t total, const char* framing = "length") {
        return Json{{"fill", {{"prefix", reply_text}, {"byte", " "}, {"total", total}, {"suffix", ""}}},
                    {"framing", framing}};
    };
    struct Case {
        const char* name;
        Json plan;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"200", {{"body", reply_text}}, "ok"},
        {"299", {{"status", 299}, {"body", reply_text}}, "ok"},
        {"302", {{"status", 302}, {"headers", Json::array({Json::array({"Location", "/v1/other"})})}}, "connector_redirect_refused"},
        {"401", {{"status", 401}, {"body", R"({"error":"bad key"})"}}, "connector_provider_http_401"},
        {"429", {{"status", 429}}, "connector_rate_limited"},
        {"500", {{"status", 500}}, "connector_provider_http_500"},
        {"503", {{"status", 503}}, "connector_provider_http_503"},
        {"exactly 2 MiB", padded(cap), "ok"},
        {"2 MiB and one byte", padded(cap + 1), "connector_response_too_large"},
        {"2 MiB and one byte, chunked", padded(cap + 1, "chunked"), "connector_response_too_large"},
        {"malformed JSON", {{"body", "{\"output\": [}"}}, "connector_provider_response_invalid"},
        {"empty body", {{"body", ""}}, "connector_provider_response_invalid"},
        {"text after the document", {{"body", reply_text + " x"}}, "connector_provider_response_invalid"},
        {"JSON array", {{"body", "[1]"}}, "connector_turn_response_invalid"},
        {"wrong model", {{"body_json", valid_reply("gpt-6-astra")}}, "connector_wrong_model_revision"},
        {"connection dropped", {{"drop", true}}, "connector_transport_failed"},
        {"body breaks off", {{"body", reply_text}, {"truncate_after", 20}}, "connector_transport_failed"},
    };
    for (const Case& c : cases) {
        peer_->reset();
        peer_->script(Json::array({c.plan}));
        EXPECT_EQ(outcome(call(turn)), c.expected) << c.name;
        // Failures such as 429 and 503 must also leave exactly one recorded request.
        EXPECT_EQ(peer_->requests().size(), 1u) << c.name << ": one attempt, never a retry";
    }
}

// The usage counts as the provider wrote them: only digits pass.
TEST_F(ResponsesCallTest, UsageCountsAreWrittenWithDigitsOnly) {
    // The reply is first written with a string placeholder, whose raw text is then swapped for
    // each form. "+0" is not JSON and fails while reading. -0, 0.0, 1e0 and 2^64 are JSON numbers
    // refused by the turn contract.
    const Json turn = load_fixture("customer-intake-owner.json");
    const struct {
        const char* written;
        const char* code;
    } forms[] = {
        {"0", "ok"},
        {"-0", "connector_turn_contract_invalid"},
        {"+0", "connector_provider_response_invalid"},  // not JSON
        {"0.0", "connector_turn_contract_invalid"},
        {"1e0", "connector_turn_contract_invalid"},
        {"18446744073709551616", "connector_turn_contract_invalid"},
    };
    for (const char* member : {"input_tokens", "output_tokens"}) {
        for (const auto& form : forms) {
            SCOPED_TRACE(std::string(member) + " written " + form.written);
            Json reply = valid_reply();
            reply["usage"][member] = "COUNT";
            std::string body = write_json_record(reply);
            // 7 is the length of the placeholder including its quotes.
            body.replace(body.find("\"COUNT\""), 7, form.written);
            peer_->reset();
            peer_->script(Json::array({Json{{"body", body}}}));
            EXPECT_EQ(outcome(call(turn)), form.code);
        }
    }
}

// A 0.5-second turn limit against a 3-second delay before the response head. The call must fail
// with the transport code in under 2 seconds, so the limit covers waiting for the head, not only
// the body.
TEST_F(ResponsesCallTest, TurnTimeLimitBoundsTheWholeExchange) {
    Json turn = load_fixture("customer-intake-owner.json");
    turn["timeout_seconds"] = 0.5;
    peer_->script(Json::array({{{"delay_head", 3.0}, {"body", valid_reply().dump()}}}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(call(turn)), "connector_transport_failed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// A key with a line feed or a DEL byte is refused while the request is built, so the fake records
// no request.
TEST_F(ResponsesCallTest, UnusableHeaderValuesStopBeforeAnythingIsSent) {
    Json turn = load_fixture("customer-intake-owner.json");
    EXPECT_EQ(outcome(call(turn, "sk-line\nfeed")), "connector_credential_invalid");
    EXPECT_EQ(outcome(call(turn, std::string("sk-\x7f"))), "connector_credential_invalid");
    EXPECT_TRUE(peer_->requests().empty());
}

// A string timeout and an integer idempotency key are contract errors. A tab in the idempotency
// key passes, but a carriage return is refused. With both the key and the idempotency key bad, the
// credential code wins.
TEST_F(ResponsesCallTest, RequestBuildingChecksMembersInOrder) {
    Json turn = load_fixture("customer-intake-owner.json");
    Json bad_limit = turn;
    bad_limit["timeout_seconds"] = "300";
    EXPECT_EQ(build_responses_request(bad_limit, "k", endpoint()).error(), "connector_turn_contract_invalid");
    Json bad_key_type = turn;
    bad_key_type["idempotency_key"] = 7;
    EXPECT_EQ(build_responses_request(bad_key_type, "k", endpoint()).error(), "connector_turn_contract_invalid");
    Json tab = turn;
    tab["idempotency_key"] = "turn:\tkey";
    EXPECT_TRUE(build_responses_request(tab, "k", endpoint()).has_value());
    Json cr = turn;
    cr["idempotency_key"] = "turn:\rkey";
    EXPECT_EQ(build_responses_request(cr, "k", endpoint()).error(), "connector_idempotency_invalid");
    // The key is checked before the idempotency key.
    EXPECT_EQ(build_responses_request(cr, "k\n", endpoint()).error(), "connector_credential_invalid");
}

// An advisor turn sends the same idempotency and Authorization headers. After connector_kind
// changes to codex_subscription it is refused as a binding error before anything is sent.
TEST_F(ResponsesCallTest, QuestionAdvisorTurnGoesTheSameRoad) {
    Json turn = load_fixture("advisor-ascii.json");
    auto reply = call(turn, "sk-advisor", Family::question_advisor);
    ASSERT_TRUE(reply) << reply.error().text();
    const auto seen = peer_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(FakeProviderPeer::header(seen[0], "idempotency-key"), turn["idempotency_key"].get<std::string>());
    EXPECT_EQ(FakeProviderPeer::header(seen[0], "Authorization"), "Bearer sk-advisor");

    turn["connector_kind"] = "codex_subscription";
    peer_->reset();
    EXPECT_EQ(outcome(call(turn, "sk-advisor", Family::question_advisor)), "connector_advisor_binding_invalid");
    EXPECT_TRUE(peer_->requests().empty());
}

}  // namespace
}  // namespace velmo

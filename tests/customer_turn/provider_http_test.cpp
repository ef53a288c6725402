// The HTTPS exchange with the provider against the loopback fake provider:
// status classification, the 2 MiB cap at each point, broken and slow
// replies, redirects and proxy settings from the environment.

#include "customer_turn/provider_http.h"

#include "../peers/fake_provider_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace velmo {
namespace {

using namespace std::chrono_literals;
using testing::FakeProviderPeer;

// Fixture that keeps one fake provider peer for the whole suite. Each test scripts the peer's next
// reply, sends one request through a freshly built client and compares a one-line outcome string.
class ProviderHttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The certificate directory name carries the process id, so two processes running this
        // suite at once get separate directories.
        const auto pki = std::filesystem::temp_directory_path() / ("velmo-provider-http-" + std::to_string(getpid()));
        // The peer lives from the first test to the last and is owned through this raw pointer
        // until TearDownTestSuite deletes it.
        peer_ = new FakeProviderPeer(pki);
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    // Resetting before every test keeps one test's scripted replies and recorded requests out of
    // the next test.
    void SetUp() override { peer_->reset(); }

    // Trusts the peer's CA file and sends connections to the peer through connect_to. The
    // remaining endpoint fields keep their defaults, so requests still name the real provider
    // origin.
    ProviderEndpoint endpoint() const {
        ProviderEndpoint e;
        e.ca_file = peer_->ca_file();
        e.connect_to = peer_->connect_to();
        return e;
    }

    // Builds a new client for each call, so every call gets its own time limit. A build failure is
    // returned unchanged, and a failure while sending or reading comes back from
    // read_provider_body.
    Result<std::string> post(std::chrono::nanoseconds limit = 10s, std::string body = R"({"model":"m"})") {
        auto client = ProviderHttpClient::build(limit, endpoint());
        if (!client) return fail(client.error());
        ProviderHttpRequest request;
        request.method = "POST";
        request.url = std::string(openai_api_origin) + "/v1/responses";
        request.headers.push_back({"Authorization", "Bearer sk-test", true});
        request.headers.push_back({"Content-Type", "application/json", false});
        request.body = std::move(body);
        // The classifier is applied to the status before any body byte is read, as the
        // refused-status test below relies on.
        return read_provider_body(request, *client, &classify_provider_status);
    }

    // Folds a result into one comparable string: "ok:" and the body size in bytes, or the error
    // text. A body of "{}" gives "ok:2".
    static std::string outcome(const Result<std::string>& result) {
        return result ? "ok:" + std::to_string(result->size()) : result.error().text();
    }

    static FakeProviderPeer* peer_;
};

FakeProviderPeer* ProviderHttpTest::peer_ = nullptr;

// Every case scripts a single reply with the body "{}". Any 2xx is read, 300 to 399 count as a
// redirect, 429 has its own code, and other 4xx and 5xx codes carry the status number.
TEST_F(ProviderHttpTest, StatusClassification) {
    struct Case {
        int status;
        const char* expected;
    };
    const Case cases[] = {
        {200, "ok:2"},
        {201, "ok:2"},
        {299, "ok:2"},
        {300, "connector_redirect_refused"},
        {399, "connector_redirect_refused"},
        {429, "connector_rate_limited"},
        {400, "connector_provider_http_400"},
        {401, "connector_provider_http_401"},
        {404, "connector_provider_http_404"},
        {500, "connector_provider_http_500"},
        {503, "connector_provider_http_503"},
    };
    for (const Case& c : cases) {
        peer_->script(nlohmann::json::array({{{"status", c.status}, {"body", "{}"}}}));
        // Streaming the status into the failure message names the case that failed.
        EXPECT_EQ(outcome(post()), c.expected) << c.status;
    }
}

TEST_F(ProviderHttpTest, RefusedStatusIsNotReadEvenWithAHugeAnnouncedBody) {
    // The classification comes before the length check; no body is sent and
    // the client must not wait for one.
    peer_->script(nlohmann::json::array({{{"status", 500}, {"content_length", 50'000'000}, {"body", ""}}}));
    // With a 5 s limit, finishing in under 3 s shows the client did not wait for the 50 MB that
    // was announced but never sent.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(post(5s)), "connector_provider_http_500");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// The Location header points at another path on the real host. The peer records exactly one
// request, still on the original path, so the redirect was not followed.
TEST_F(ProviderHttpTest, RedirectIsRefusedAndNotFollowed) {
    peer_->script(nlohmann::json::array(
        {{{"status", 302}, {"headers", nlohmann::json::array({nlohmann::json::array({"Location", "https://api.openai.com/v1/elsewhere"})})}, {"body", ""}}}));
    EXPECT_EQ(outcome(post()), "connector_redirect_refused");
    const auto seen = peer_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/v1/responses");
}

// Checks the reply cap with all three ways a body can end: Content-Length, chunked and
// read-until-close. For each, exactly the cap is read and one byte more is refused.
TEST_F(ProviderHttpTest, BodyCapAtEveryFraming) {
    const std::size_t cap = provider_reply_cap;
    struct Case {
        const char* name;
        nlohmann::json plan;
        std::string expected;
    };
    // A fill plan builds a body of exactly total bytes: "{", then spaces, then "}". This is why
    // fill(cap) yields "ok:" followed by the cap.
    const auto fill = [](std::size_t total) { return nlohmann::json{{"prefix", "{"}, {"byte", " "}, {"total", total}, {"suffix", "}"}}; };
    const std::vector<Case> cases = {
        {"announced exactly the cap", {{"fill", fill(cap)}}, "ok:" + std::to_string(cap)},
        {"announced one byte more, nothing sent", {{"content_length", cap + 1}, {"body", ""}}, "connector_response_too_large"},
        {"announced one byte more, body sent", {{"fill", fill(cap + 1)}}, "connector_response_too_large"},
        {"chunked, exactly the cap", {{"fill", fill(cap)}, {"framing", "chunked"}, {"chunk_size", 100'000}}, "ok:" + std::to_string(cap)},
        {"chunked, one byte more", {{"fill", fill(cap + 1)}, {"framing", "chunked"}, {"chunk_size", 100'000}}, "connector_response_too_large"},
        {"until close, exactly the cap", {{"fill", fill(cap)}, {"framing", "close"}}, "ok:" + std::to_string(cap)},
        {"until close, one byte more", {{"fill", fill(cap + 1)}, {"framing", "close"}}, "connector_response_too_large"},
        {"empty body", {{"body", ""}}, "ok:0"},
    };
    for (const Case& c : cases) {
        peer_->script(nlohmann::json::array({c.plan}));
        EXPECT_EQ(outcome(post()), c.expected) << c.name;
    }
}

// Every case must end as connector_transport_failed within its limit plus 1.5 s. In "slow body",
// 13 bytes arrive in 2-byte chunks 0.3 s apart. Each gap is shorter than the 500 ms limit, but the
// whole body takes about 2 s, so only a limit over the whole exchange stops it.
TEST_F(ProviderHttpTest, BrokenAndSlowRepliesAreTransportFailures) {
    struct Case {
        const char* name;
        nlohmann::json plan;
        std::chrono::nanoseconds limit;
    };
    const std::vector<Case> cases = {
        {"connection dropped without an answer", {{"drop", true}}, 10s},
        {"body breaks off", {{"body", R"({"output":[],"pad":"xxxxxxxxxxxxxxxx"})"}, {"truncate_after", 10}}, 10s},
        {"announced length longer than the body", {{"body", "{}"}, {"content_length", 100}, {"truncate_after", 2}}, 10s},
        {"chunked body breaks off", {{"body", "{\"a\":1}"}, {"framing", "chunked"}, {"chunk_size", 2}, {"truncate_after", 4}}, 10s},
        {"slow head", {{"delay_head", 2.0}, {"body", "{}"}}, 500ms},
        {"slow body", {{"body", "{\"slow\":true}"}, {"chunk_size", 2}, {"delay_chunk", 0.3}}, 500ms},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        peer_->script(nlohmann::json::array({c.plan}));
        EXPECT_EQ(outcome(post(c.limit)), "connector_transport_failed") << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + 1500ms) << c.name;
    }
}

// A 1 ns limit is far below a millisecond but must still act as a deadline and not as no limit.
// The head is delayed 2 s, and the call must fail within 1.5 s.
TEST_F(ProviderHttpTest, SubMillisecondLimitStillLimits) {
    peer_->script(nlohmann::json::array({{{"delay_head", 2.0}, {"body", "{}"}}}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(post(std::chrono::nanoseconds(1))), "connector_transport_failed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

// Each proxy variable points at a closed loopback port, and NO_PROXY is empty, so no host is
// exempt. setenv overwrites and unsetenv removes, so any values set before the test are gone
// afterwards.
TEST_F(ProviderHttpTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
    // A proxy that does not exist: using it would fail the call.
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    for (const char* name : names) setenv(name, "http://127.0.0.1:9", 1);
    setenv("NO_PROXY", "", 1);
    const auto result = post();
    // The variables are removed before the checks run, so later tests never see them.
    for (const char* name : names) unsetenv(name);
    unsetenv("NO_PROXY");
    EXPECT_EQ(outcome(result).substr(0, 3), "ok:");
    // One request reaching the peer shows the client connected directly.
    EXPECT_EQ(peer_->requests().size(), 1u);
}

// /dev/null as the CA file gives no trusted root. Building the client still succeeds, but the
// handshake fails before any HTTP request reaches the peer.
TEST_F(ProviderHttpTest, UntrustedServerIsATransportFailure) {
    auto client = ProviderHttpClient::build(5s, ProviderEndpoint{std::string(openai_api_origin), "/dev/null", peer_->connect_to()});
    ASSERT_TRUE(client);
    ProviderHttpRequest request;
    request.method = "POST";
    request.url = std::string(openai_api_origin) + "/v1/responses";
    request.body = "{}";
    EXPECT_EQ(outcome(read_provider_body(request, *client, &classify_provider_status)), "connector_transport_failed");
    EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(ProviderHttpTest, HeadersAndBodyArriveAsSent) {
    auto client = ProviderHttpClient::build(5s, endpoint());
    ASSERT_TRUE(client);
    ProviderHttpRequest request;
    request.method = "POST";
    request.url = std::string(openai_api_origin) + "/v1/responses";
    // The double space, the non-ASCII UTF-8 bytes and the tab must all reach the peer byte for
    // byte.
    request.headers.push_back({"Authorization", "Bearer  sk-\xC3\xA9t", true});
    request.headers.push_back({"idempotency-key", "a\tb", false});
    // The 3 MB request body is larger than the reply cap, which limits replies only.
    request.body = std::string(3'000'000, 'x');  // large turn bodies go without a 100-continue wait
    ASSERT_TRUE(read_provider_body(request, *client, &classify_provider_status));
    const auto seen = peer_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(FakeProviderPeer::header(seen[0], "authorization"), "Bearer  sk-\xC3\xA9t");
    EXPECT_EQ(FakeProviderPeer::header(seen[0], "idempotency-key"), "a\tb");
    // The client must not add an Expect header or an Accept-Encoding header of its own.
    EXPECT_EQ(FakeProviderPeer::header(seen[0], "expect"), std::nullopt);
    EXPECT_EQ(FakeProviderPeer::header(seen[0], "accept-encoding"), std::nullopt);
    EXPECT_EQ(FakeProviderPeer::body(seen[0]).size(), 3'000'000u);
}

// Tab, printable ASCII and any byte of 0x80 or above are allowed. CR, LF, NUL, DEL and other
// control bytes below 0x20 are refused.
TEST(HeaderValueRule, Bytes) {
    EXPECT_TRUE(header_value_allowed("Bearer sk-abc"));
    EXPECT_TRUE(header_value_allowed("a\tb"));
    EXPECT_TRUE(header_value_allowed("\xC3\xA9\xFF"));
    EXPECT_FALSE(header_value_allowed("a\nb"));
    EXPECT_FALSE(header_value_allowed("a\rb"));
    // The explicit length of 3 keeps the embedded NUL; a plain literal would end the string at it.
    EXPECT_FALSE(header_value_allowed(std::string("a\0b", 3)));
    EXPECT_FALSE(header_value_allowed("a\x7F"));
    EXPECT_FALSE(header_value_allowed("\x1F"));
}

}  // namespace
}  // namespace velmo

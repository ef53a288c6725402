#pragma once
// The HTTPS exchange with the model provider, shared by the Responses call of
// a turn and the connector calls: one client per call, no redirects, no proxy
// from anywhere, one total time limit, identity encoding only, and a reply
// body capped at 2 MiB that is checked as it streams in.

#include "common/error_code.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// The provider's API origin. A constant of the program in every build.
inline constexpr std::string_view openai_api_origin = "https://api.openai.com";

// Replies larger than this are refused at three points: the announced
// length, the bytes received, the re-written document.
inline constexpr std::size_t provider_reply_cap = 2'097'152;

// Where a call goes. The shipped program always uses the default; tests hand
// the internal functions a loopback endpoint with its own trust anchor.
struct ProviderEndpoint {
    std::string origin{openai_api_origin};
    std::string ca_file;     // empty: the system's trust store
    std::string connect_to;  // empty: normal name resolution; else a "host:port:addr:port" mapping
};

// A header value may not hold a byte below 0x20 other than TAB, nor 0x7F.
bool header_value_allowed(std::string_view value) noexcept;

struct ProviderHttpHeader {
    std::string name;
    std::string value;
    bool sensitive = false;  // a secret: wiped after use, never logged
};

// A request ready to send: method, absolute URL, headers and body.
struct ProviderHttpRequest {
    ProviderHttpRequest() = default;
    ProviderHttpRequest(ProviderHttpRequest&&) noexcept = default;
    ProviderHttpRequest& operator=(ProviderHttpRequest&&) noexcept = default;
    ~ProviderHttpRequest();  // wipes sensitive header values

    std::string method;  // "POST" or "GET"
    std::string url;
    std::vector<ProviderHttpHeader> headers;
    std::optional<std::string> body;  // sent with Content-Length when present
};

// One HTTP client, built for one call and used once.
class ProviderHttpClient {
public:
    ProviderHttpClient(ProviderHttpClient&&) noexcept;
    ProviderHttpClient& operator=(ProviderHttpClient&&) noexcept;
    ~ProviderHttpClient();

    std::chrono::nanoseconds time_limit() const noexcept { return time_limit_; }
    const ProviderEndpoint& endpoint() const noexcept { return endpoint_; }

    // A client with the program's settings; "connector_transport_unavailable"
    // when the HTTP layer cannot give one.
    static Result<ProviderHttpClient> build(std::chrono::nanoseconds time_limit, ProviderEndpoint endpoint);

private:
    friend Result<std::string> read_provider_body(ProviderHttpRequest& request, ProviderHttpClient& client,
                                                  const std::function<std::optional<ErrorCode>(int)>& refuse_status);
    ProviderHttpClient() = default;
    void* handle_ = nullptr;  // the library's easy handle
    std::chrono::nanoseconds time_limit_{};
    ProviderEndpoint endpoint_;
};

// The status rule of a model call: 300-399 "connector_redirect_refused", 429
// "connector_rate_limited", any other status outside 200-299
// "connector_provider_http_<status>"; nothing for 2xx.
std::optional<ErrorCode> classify_provider_status(int status);

// Sends the request with the client (both are used up) and reads the reply.
// Any failure before a status arrives gives "connector_transport_failed". A
// status that refuse_status refuses ends the call with its code and the body
// is not read. Then an announced length over the cap gives
// "connector_response_too_large" before any body byte is read; the body is
// read chunk by chunk and refused with the same code as soon as it would pass
// the cap; a body that breaks off gives "connector_transport_failed".
// Blocks the calling thread for at most the client's time limit.
Result<std::string> read_provider_body(ProviderHttpRequest& request, ProviderHttpClient& client,
                                       const std::function<std::optional<ErrorCode>(int)>& refuse_status);

}  // namespace velmo

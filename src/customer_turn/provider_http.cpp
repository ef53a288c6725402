/*
 * Performs one HTTPS exchange with the provider through the curl library reached via
 * curl_library(). ProviderHttpClient::build sets the transport options on a fresh easy handle, and
 * read_provider_body then adds the request's URL, headers and body, runs the transfer once and
 * drops the handle, so each client serves a single call. During the transfer, on_header and
 * on_body share one ReplyReader: the header callback records the status and announced length and
 * can stop the transfer where the final head ends, and the body callback enforces the size cap as
 * bytes arrive. A code left in ReplyReader::stopped wins over the library's own result.
 */
#include "customer_turn/provider_http.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cmath>
#include <mutex>

#include "customer_turn/curl_library.h"

namespace velmo {
namespace {

// Frees a header list after wiping every line (the bearer key is in one).
struct WipedHeaderList {
    curl_slist* list = nullptr;
    ~WipedHeaderList() {
        for (curl_slist* node = list; node != nullptr; node = node->next) {
            // Each line is wiped in place over its C-string length before the list is freed, so
            // the bearer line does not linger in freed memory.
            if (node->data != nullptr) OPENSSL_cleanse(node->data, std::char_traits<char>::length(node->data));
        }
        // A list exists only once the library was opened.
        if (list != nullptr) curl_library()->slist_free_all(list);
    }
    // slist_append returns the new head or null; on null the old list stays in place, so lines
    // already added are still wiped and freed by the destructor.
    bool append(const std::string& line) {
        curl_slist* next = curl_library()->slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

// What the callbacks learn while one reply comes in.
struct ReplyReader {
    // Points at the caller's status rule for the length of one transfer; it is consulted once,
    // where the final non-1xx head ends.
    const std::function<std::optional<ErrorCode>(int)>* refuse_status = nullptr;
    int status = 0;
    // Set at the blank line that ends the first non-1xx head; read_provider_body treats a transfer
    // that never set it as broken.
    bool headers_done = false;
    // Content-Length of the current head, reset by each status line so a value from an interim
    // head does not carry over.
    std::optional<std::uint64_t> announced_length;
    std::optional<ErrorCode> stopped;  // why a callback ended the transfer
    std::string body;
};

// Only the text's ASCII capitals are lowered, so the prefix must already be lowercase; for example
// "HTTP/1.1 200" matches "http/".
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

// For "Content-Length:  42\r\n", the part after the 15-byte name trims to "42".
std::string_view trim_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

// Called once per received header line, status lines and blank terminators included; returning
// anything other than length makes the library abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reader = *static_cast<ReplyReader*>(user);
    const std::size_t length = size * count;
    if (reader.headers_done) return length;  // trailers of a chunked body
    const std::string_view line(data, length);
    if (starts_with_ci(line, "http/")) {
        // Every status line (an interim 1xx one included) starts a new head.
        reader.status = 0;
        reader.announced_length.reset();
        const std::size_t space = line.find(' ');
        // For "HTTP/1.1 404 Not Found\r\n" the space is at 8 and 8 + 4 <= 24, so "404" is parsed
        // and kept; a non-numeric code leaves status at 0.
        if (space != std::string_view::npos && space + 4 <= line.size()) {
            int status = 0;
            const auto digits = line.substr(space + 1, 3);
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
            if (error == std::errc() && end == digits.data() + 3) reader.status = status;
        }
        return length;
    }
    if (starts_with_ci(line, "content-length:")) {
        const std::string_view value = trim_line(line.substr(15));
        std::uint64_t announced = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), announced);
        // An overflowing length is kept as UINT64_MAX so it still exceeds the cap at the end of
        // the head.
        if (error == std::errc::result_out_of_range) {
            announced = UINT64_MAX;
        } else if (error != std::errc() || end != value.data() + value.size()) {
            return length;  // the library itself refuses a malformed length
        }
        reader.announced_length = announced;
        return length;
    }
    if (trim_line(line).empty()) {
        if (reader.status >= 100 && reader.status < 200) return length;  // an interim head ends
        reader.headers_done = true;
        // A head ended with no parseable status line, so the reply cannot be judged.
        if (reader.status == 0) {
            reader.stopped = error_connector_transport_failed();
            return 0;
        }
        // The status rule runs before the length check, so a refused status wins over a too-large
        // length and no body byte is read.
        if (auto refused = (*reader.refuse_status)(reader.status)) {
            reader.stopped = std::move(*refused);
            return 0;
        }
        // For example Content-Length 3000000 exceeds 2097152 and stops the call before any body
        // arrives.
        if (reader.announced_length && *reader.announced_length > provider_reply_cap) {
            reader.stopped = error_connector_response_too_large();
            return 0;
        }
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reader = *static_cast<ReplyReader*>(user);
    const std::size_t length = size * count;
    // With 2,000,000 bytes held and a 100,000-byte chunk, 2,100,000 exceeds the cap, so nothing of
    // that chunk is kept; CURL_WRITEFUNC_ERROR makes the library end the transfer.
    if (reader.body.size() + length > provider_reply_cap) {
        reader.stopped = error_connector_response_too_large();
        return CURL_WRITEFUNC_ERROR;
    }
    if (reader.body.capacity() == 0 && reader.announced_length) {
        reader.body.reserve(static_cast<std::size_t>(*reader.announced_length));
    }
    reader.body.append(data, length);
    return length;
}

}  // namespace

// CR and LF fall below 0x20, so a value such as "a\r\nX: y" fails and cannot start another header
// line; bytes from 0x80 up pass.
bool header_value_allowed(std::string_view value) noexcept {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
    }
    return true;
}

// Sensitive values are wiped in place before the strings release their storage.
ProviderHttpRequest::~ProviderHttpRequest() {
    for (auto& header : headers) {
        if (header.sensitive && !header.value.empty()) OPENSSL_cleanse(header.value.data(), header.value.size());
    }
}

// std::exchange leaves the source with a null handle, so only one destructor ever cleans the
// handle up.
ProviderHttpClient::ProviderHttpClient(ProviderHttpClient&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      time_limit_(other.time_limit_),
      endpoint_(std::move(other.endpoint_)) {}

ProviderHttpClient& ProviderHttpClient::operator=(ProviderHttpClient&& other) noexcept {
    if (this != &other) {
        // The handle already held is released before it is replaced.
        if (handle_ != nullptr) curl_library()->easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
        time_limit_ = other.time_limit_;
        endpoint_ = std::move(other.endpoint_);
    }
    return *this;
}

ProviderHttpClient::~ProviderHttpClient() {
    if (handle_ != nullptr) curl_library()->easy_cleanup(static_cast<CURL*>(handle_));
}

Result<ProviderHttpClient> ProviderHttpClient::build(std::chrono::nanoseconds time_limit, ProviderEndpoint endpoint) {
    const CurlLibrary* library = curl_library();
    if (library == nullptr) return fail(error_connector_transport_unavailable());
    const auto setopt = library->easy_setopt;
    ProviderHttpClient client;
    CURL* curl = library->easy_init();
    if (curl == nullptr) return fail(error_connector_transport_unavailable());
    // The handle is stored at once, so any failure return below frees it through the client's
    // destructor.
    client.handle_ = curl;
    client.time_limit_ = time_limit;
    client.endpoint_ = std::move(endpoint);

    // A sub-millisecond limit must not round to 0, which means "no limit".
    const auto nanos = std::max<std::int64_t>(time_limit.count(), 1);
    // Rounds up: 1,500,000 ns gives (1,500,000 + 999,999) / 1,000,000 = 2 ms, and 1 ns gives 1 ms.
    const long millis = static_cast<long>((nanos + 999'999) / 1'000'000);
    // The && chain stops at the first option the library rejects, and the CA file is set only when
    // one is given.
    const bool ok =
        setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        setopt(curl, CURLOPT_MAXREDIRS, 0L) == CURLE_OK &&
        setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
        // No proxy at all: neither configured nor taken from the environment.
        setopt(curl, CURLOPT_PROXY, "") == CURLE_OK &&
        setopt(curl, CURLOPT_NOPROXY, "*") == CURLE_OK &&
        setopt(curl, CURLOPT_TIMEOUT_MS, millis) == CURLE_OK &&
        setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
        setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
        setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        // Every call opens its own connection; nothing is shared between turns.
        setopt(curl, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
        setopt(curl, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
        (client.endpoint_.ca_file.empty() ||
         setopt(curl, CURLOPT_CAINFO, client.endpoint_.ca_file.c_str()) == CURLE_OK);
    if (!ok) return fail(error_connector_transport_unavailable());
    return client;
}

// For example 301 gives the redirect code, 429 the rate code, 503 "connector_provider_http_503"
// and 204 nothing.
std::optional<ErrorCode> classify_provider_status(int status) {
    if (status >= 300 && status <= 399) return error_connector_redirect_refused();
    if (status == 429) return error_connector_rate_limited();
    if (status < 200 || status > 299) return error_connector_provider_http(static_cast<std::uint16_t>(status));
    return std::nullopt;
}

Result<std::string> read_provider_body(ProviderHttpRequest& request, ProviderHttpClient& client,
                                       const std::function<std::optional<ErrorCode>(int)>& refuse_status) {
    CURL* curl = static_cast<CURL*>(client.handle_);
    // A null handle means the client was moved from or has already made its one call.
    if (curl == nullptr) return fail(error_connector_transport_unavailable());
    // A handle exists only once the library was opened.
    const CurlLibrary& library = *curl_library();
    const auto setopt = library.easy_setopt;

    // The lists must outlive easy_perform; the handle is cleaned up before they are destroyed at
    // return.
    WipedHeaderList headers;
    // No "100-continue" round trip before large bodies.
    bool ok = headers.append("Expect:");
    for (const auto& header : request.headers) {
        std::string line = header.name + ": " + header.value;
        ok = ok && headers.append(line);
        // The library keeps its own copy of the line, so the local copy holding the secret is
        // wiped at once.
        if (header.sensitive) OPENSSL_cleanse(line.data(), line.size());
    }
    WipedHeaderList connect_to;
    if (!client.endpoint_.connect_to.empty()) ok = ok && connect_to.append(client.endpoint_.connect_to);
    if (!ok) return fail(error_connector_request_invalid());

    ReplyReader reader;
    reader.refuse_status = &refuse_status;
    ok = setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
         setopt(curl, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
         (connect_to.list == nullptr || setopt(curl, CURLOPT_CONNECT_TO, connect_to.list) == CURLE_OK) &&
         setopt(curl, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
         setopt(curl, CURLOPT_HEADERDATA, &reader) == CURLE_OK &&
         setopt(curl, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
         setopt(curl, CURLOPT_WRITEDATA, &reader) == CURLE_OK;
    // The size is set before POSTFIELDS so the body is not measured as a C string; the library
    // reads the caller's buffer, which stays alive through the transfer because the request is
    // held by reference.
    if (ok && request.body) {
        ok = setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) ==
                 CURLE_OK &&
             setopt(curl, CURLOPT_POSTFIELDS, request.body->data()) == CURLE_OK;
    }
    if (ok && request.method != "POST" && request.method != "GET") ok = false;
    // HTTPGET switches the handle back to GET even after a body was set.
    if (ok && request.method == "GET") ok = setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    if (!ok) return fail(error_connector_request_invalid());

    // Blocks for at most the millisecond limit set in build.
    const CURLcode outcome = library.easy_perform(curl);
    // The handle is not reused; drop it now so its lists can go.
    library.easy_cleanup(curl);
    client.handle_ = nullptr;

    // A callback abort also gives a failed outcome, so the stored reason is checked first to keep
    // the specific code.
    if (reader.stopped) return fail(std::move(*reader.stopped));
    // For example a connection that closes after an interim 1xx head never sets headers_done.
    if (outcome != CURLE_OK || !reader.headers_done) return fail(error_connector_transport_failed());
    return std::move(reader.body);
}

}  // namespace velmo

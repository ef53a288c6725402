/*
 * Runs a capability check for one connector kind and model and stores the receipt it produces.
 * connector_capability_check first matches the requested assurance against the catalogue and then
 * takes the exclusive connector runtime permit. It then probes either through a sidecar child for
 * "codex_subscription" or through an HTTP request to the models endpoint for "openai_api". The
 * receipt is written while the permit is still held. The probe helpers take pointers to strings
 * owned by that coroutine's frame, which stay alive across each co_await, and every step returns
 * the first failure it meets.
 */
#include "connector/capability_check.h"

#include "sidecar_runtime/codex_runtime_state.h"
#include "sidecar_runtime/connector_runtime_gate.h"
#include "sidecar_runtime/sidecar_launch.h"
#include "sidecar_sessions/codex_diagnostics.h"
#include "common/blocking_pool.h"
#include "common/json_reader.h"
#include "connector/capability_receipt.h"
#include "connector/connector_preflight.h"
#include "turn_types/contract_manifest.h"
#include "turn_types/provider_reply.h"
#include "connector/receipt_files.h"

#include <asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include <chrono>

namespace velmo {
namespace {

// Time limit given to the HTTP client for the models request.
constexpr auto kModelsTimeLimit = std::chrono::seconds(15);

// The path percent-encode set, and the three characters that would let an
// identifier reach beyond its one segment.
bool segment_byte_allowed(unsigned char c) {
    // Controls, space, DEL and every non-ASCII byte are escaped.
    if (c <= 0x20 || c >= 0x7F) return false;
    switch (c) {
        case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
        // '/' and '\\' could start a new segment and '%' would be read as an escape, so all three
        // are escaped.
        case '/': case '\\': case '%':
            return false;
        default:
            return true;
    }
}

// The Models status rule: redirects refused, any other non-2xx status by
// number (429 included: no rate-limit code here).
std::optional<ErrorCode> classify_models_status(int status) {
    // 3xx is tested first, so redirects get their own code instead of a generic HTTP one.
    if (status >= 300 && status <= 399) return error_connector_redirect_refused();
    // Statuses below 200 are also reported by number; 429, for example, gives provider_http(429).
    if (status < 200 || status > 299) return error_connector_provider_http(static_cast<std::uint16_t>(status));
    return std::nullopt;
}

// The capability run itself, recorded in the check's diagnostics session:
// the receipt the sidecar printed, checked, or the code of the first failure.
asio::awaitable<Result<Json>> run_capability_sidecar(codex::DiagnosticsSession& session,
                                                     const std::string* requested_model_identifier,
                                                     const std::string* model_assurance) {
    auto located = codex::locate_sidecar_executable();
    if (!located) co_return fail(located.error());
    auto started = codex::start_sidecar(codex::SidecarVerb::capability, {*requested_model_identifier});
    if (!started) co_return fail(started.error());
    platform::ChildProcess child = std::move(*started);
    const pid_t pid = child.pid();
    Json started_fields = Json::object();
    // A pid that is not positive is recorded as null.
    started_fields["pid"] = pid > 0 ? Json(static_cast<std::int64_t>(pid)) : Json(nullptr);
    // A failed record ends the check; dropping the child ends the sidecar.
    Status recorded = codex::record_sidecar_diagnostics_event(session, "sidecar_started", std::move(started_fields));
    if (!recorded) co_return fail(recorded.error());

    // The wait is bounded by the limits set for the capability verb.
    Result<codex::SidecarRunOutput> ran =
        co_await codex::wait_sidecar_child(std::move(child), codex::sidecar_run_limits(codex::SidecarVerb::capability));
    if (!ran) co_return fail(ran.error());

    Json closed = Json::object();
    closed["sidecar_exit_code"] = static_cast<std::int64_t>(static_cast<std::int32_t>(ran->exit_code));
    if (ran->exit_code != 0) {
        // On a non-zero exit the output is mapped to an error code and never parsed as a receipt.
        const ErrorCode failure = codex::sidecar_failure_error(ran->output);
        // A failed record replaces the sidecar's own code.
        recorded = codex::record_sidecar_diagnostics_event(session, "sidecar_closed", std::move(closed), failure);
        co_return fail(recorded ? failure : recorded.error());
    }
    recorded = codex::record_sidecar_diagnostics_event(session, "sidecar_closed", std::move(closed));
    if (!recorded) co_return fail(recorded.error());
    // Output that is not JSON becomes sidecar_response_invalid; the content of a parsed receipt is
    // judged against the requested model and assurance.
    auto document = read_json(ran->output);
    if (!document) co_return fail(error_connector_sidecar_response_invalid());
    co_return check_codex_capability_receipt(*document, *requested_model_identifier, *model_assurance);
}

asio::awaitable<Result<Json>> probe_codex_capability(const std::string* requested_model_identifier,
                                                     const std::string* model_assurance) {
    // Kind and model are confirmed before anything is started.
    Status checked = co_await check_connector_kind_and_model("codex_subscription", *requested_model_identifier);
    if (!checked) co_return fail(checked.error());
    // The capability run is a one-shot child beside no runtime session.
    Status idle = co_await codex::check_codex_runtime_idle(asio::use_awaitable);
    if (!idle) co_return fail(idle.error());
    // The diagnostics session opens only after the runtime is found idle, and every later event of
    // this check is recorded in it.
    auto opened = codex::open_capability_diagnostics(*requested_model_identifier);
    if (!opened) co_return fail(opened.error());
    codex::DiagnosticsSession session = std::move(*opened);

    Result<Json> receipt = co_await run_capability_sidecar(session, requested_model_identifier, model_assurance);
    Json end = Json::object();
    // "success" follows the receipt, and the error code is attached when it failed.
    end["success"] = receipt.has_value();
    // The outcome stands whether or not its last event could be recorded.
    (void)codex::record_sidecar_diagnostics_event(session, "capability_end", std::move(end),
                                                  receipt ? std::nullopt : std::optional<ErrorCode>(receipt.error()));
    co_return receipt;
}

asio::awaitable<Result<Json>> probe_openai(const std::string* requested_model_identifier,
                                           const std::string* model_assurance) {
    Status checked = co_await check_connector_kind_and_model("openai_api", *requested_model_identifier);
    if (!checked) co_return fail(checked.error());
    // The HTTP probe blocks, so it runs on the blocking pool, and the lambda captures only the two
    // pointers.
    Result<Json> receipt = co_await run_blocking([requested_model_identifier, model_assurance] {
        return probe_openai_capability(*requested_model_identifier, *model_assurance);
    });
    co_return receipt;
}

}  // namespace

Result<std::string> openai_model_url(std::string_view model_identifier, const ProviderEndpoint& endpoint) {
    // Only catalogued models get a URL; models_url_with_segment does no such check itself.
    if (!is_catalogued_model(model_identifier)) return fail(error_connector_model_not_reviewed());
    return models_url_with_segment(model_identifier, endpoint);
}

std::string models_url_with_segment(std::string_view model_identifier, const ProviderEndpoint& endpoint) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Example: the identifier "a/b c" gives origin + "/v1/models/a%2Fb%20c".
    std::string url = endpoint.origin + "/v1/models/";
    for (unsigned char c : model_identifier) {
        if (segment_byte_allowed(c)) {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(kHex[c >> 4]);
            url.push_back(kHex[c & 0x0F]);
        }
    }
    return url;
}

Result<Json> probe_openai_capability(std::string_view requested_model_identifier, std::string_view model_assurance,
                                     const ProviderEndpoint& endpoint) {
    // The start time is taken before the key is read and the request is sent, so the recorded
    // interval spans the whole probe.
    const std::uint64_t started = VELMO_TRY(unix_millis_now());
    const SecretText key = VELMO_TRY(read_stored_openai_key());
    std::string bearer = "Bearer ";
    bearer.append(key.view());
    // A key that cannot form a valid header value is wiped from this local copy before the failure
    // is returned.
    if (!header_value_allowed(bearer)) {
        OPENSSL_cleanse(bearer.data(), bearer.size());
        return fail(error_connector_credential_invalid());
    }
    ProviderHttpRequest request;
    request.method = "GET";
    request.headers.push_back({"Authorization", std::move(bearer), true});
    ProviderHttpClient client = VELMO_TRY(ProviderHttpClient::build(kModelsTimeLimit, endpoint));
    request.url = VELMO_TRY(openai_model_url(requested_model_identifier, endpoint));

    const std::string body = VELMO_TRY(read_provider_body(request, client, &classify_models_status));
    // Duplicate members keep the last value, so a repeated "id" is judged by its final occurrence.
    const auto document = read_json(body, JsonReadOptions{JsonDuplicateMembers::keep_last, kJsonMaxDepth});
    if (!document || !document->is_object()) return fail(error_connector_provider_response_invalid());
    const auto id = document->find("id");
    if (id == document->end() || !id->is_string()) return fail(error_connector_provider_response_invalid());
    const std::string& reported = id->get_ref<const std::string&>();
    // The id the provider reports must match the requested revision, and that reported id is what
    // the receipt records.
    if (!model_revision_matches(requested_model_identifier, reported)) {
        return fail(error_connector_wrong_model_revision());
    }
    const std::uint64_t completed = VELMO_TRY(unix_millis_now());
    return openai_capability_receipt(requested_model_identifier, model_assurance, reported, started, completed);
}

asio::awaitable<Result<Json>> connector_capability_check(std::string kind, std::string requested_model_identifier,
                                                         std::string model_assurance) {
    // Before the permit: a page that expects another assurance than the
    // catalogue gives must not wait for running turns to learn that.
    const auto status = catalogue_selection_status(requested_model_identifier);
    // An unknown model gives no status and fails the same way as a mismatch.
    if (!status || *status != model_assurance) co_return fail(error_connector_model_assurance_invalid());

    // The permit lives until this coroutine ends, so it covers both the probe and the receipt
    // write.
    auto permit = co_await codex::acquire_connector_runtime_exclusive(asio::use_awaitable);
    if (!permit) co_return fail(permit.error());

    std::optional<Result<Json>> probed;
    if (kind == "codex_subscription") {
        probed.emplace(co_await probe_codex_capability(&requested_model_identifier, &model_assurance));
    } else if (kind == "openai_api") {
        probed.emplace(co_await probe_openai(&requested_model_identifier, &model_assurance));
    } else {
        // An unknown kind fails only after the permit has been taken.
        co_return fail(error_connector_kind_forbidden());
    }
    if (!*probed) co_return fail(probed->error());
    // Written while the permits are still held, so two receipts never race.
    Result<Json> stored = co_await run_blocking([receipt = &**probed] { return write_capability_receipt(*receipt); });
    co_return stored;
}

}  // namespace velmo

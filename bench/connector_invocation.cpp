// One "openai_api" connector invocation as invoke_connector runs it after
// the permits (invocation checks with the size measurement, key read from the
// credential store, Chat Completions request, reply checks) against the
// loopback fake provider, side by side in one process with a bare libcurl
// POST of the same body to the same peer. The native overhead of an
// invocation is the difference of the two medians. The row can be repeated
// (--benchmark_repetitions).
//
// Run: build/bench/velmo_bench_connector_invocation

#include "common/json_writer.h"
#include "connector/chat_completions_call.h"
#include "connector/connector_invocation.h"
#include "connector/connector_invocation_command.h"
#include "credentials/credential_store.h"
#include "platform/credential_backend.h"
#include "platform/memory_credential_backend.h"

#include "../tests/peers/fake_provider_peer.h"

#include "bare_post.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>


namespace velmo {
namespace {

constexpr int kCalls = 200;
constexpr char kKey[] = "sk-bench";

struct Setup {
    testing::FakeProviderPeer peer;
    ConnectorInvocation invocation;
    ProviderEndpoint endpoint;
    std::string body;

    Setup() : peer(std::filesystem::temp_directory_path() / ("velmo-bench-pki-" + std::to_string(getpid()))) {
        platform::install_credential_backend(std::make_unique<platform::MemoryCredentialBackend>());
        (void)credentials::credential_set("openai-api-key", kKey);
        AdapterRequest& task = invocation.task;
        task.system_contract = std::string(2000, 's');
        task.payload = Json::object();
        task.payload["question"] = std::string(4000, 'q');
        task.payload["facts"] = Json::array({1, 2, 3, "four"});
        task.response_schema_name = "vat_answer";
        task.response_schema = Json::object();
        task.response_schema["type"] = "object";
        task.max_output_tokens = 2000;
        task.timeout_seconds = 30;
        task.decoding_parameters = Json::object();
        task.decoding_parameters["tools"] = "disabled";
        task.decoding_parameters["reasoning_effort"] = "medium";
        task.decoding_parameters["prompt_cache_mode"] = "disabled";
        task.idempotency_key = "bench-task-key";
        invocation.requiredModelRevision = "gpt-6.1-sol";
        invocation.providerIdempotencyKey = "bench-task-key";
        invocation.timeoutSeconds = 30;
        invocation.maxOutputTokens = 2000;
        invocation.protocolVersion = "v3";
        invocation.safetyIdentifier = std::string(64, 'a');
        endpoint.ca_file = peer.ca_file();
        endpoint.connect_to = peer.connect_to();
        body = write_json_sorted(*build_chat_completions_body(invocation));
    }
};

// One set-up for the whole run, ended at exit: the peer stops and removes its
// certificates.
Setup& setup() {
    static Setup made;
    return made;
}

void BM_ConnectorInvocation(benchmark::State& state) {
    Setup& s = setup();
    const std::string url = std::string(openai_api_origin) + "/v1/chat/completions";
    auto ours = [&](bench::Stopwatch&) {
        auto reply = invoke_openai_connector(s.invocation, s.endpoint);
        std::string answer = reply ? provider_reply_to_json(*reply) : std::string();
        benchmark::DoNotOptimize(answer);
        return reply.has_value();
    };
    // The same POST with nothing of ours around it: one handle, the body, the
    // key and the idempotency key.
    auto bare = [&](bench::Stopwatch&) {
        return bench::bare_post(url, s.endpoint, s.body,
                                {"Authorization: Bearer sk-bench", "Content-Type: application/json",
                                 "idempotency-key: bench-task-key"});
    };
    bench::side_by_side(state, 0, ours, bare);
}

BENCHMARK(BM_ConnectorInvocation)->UseManualTime()->Iterations(kCalls)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmo

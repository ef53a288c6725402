// One "openai_api" customer turn as the invocation command runs it (turn
// check, journal open and look-up, started record with its fsyncs, the
// Responses call, completed record) against the loopback fake provider,
// side by side in one process with a bare libcurl POST of the same body to
// the same peer. The native overhead of a turn is the difference of the two
// medians. The row can be repeated (--benchmark_repetitions) and leaves no
// folder behind.
//
// Run: build/bench/velmo_bench_turn_invocation (from a folder on a real disk:
// the journal is written below the current folder).

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "turn_types/provider_reply.h"
#include "customer_journal/journal_scope.h"
#include "customer_journal/journal_turn_state.h"
#include "customer_turn/customer_turn_contract.h"
#include "customer_turn/question_advisor_turn_contract.h"
#include "customer_turn/responses_call.h"

#include "../tests/peers/fake_provider_peer.h"

#include "bare_post.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace velmo {
namespace {

constexpr int kTurns = 200;

class MemoryKeys final : public KeyStoreAccess {
public:
    Result<std::unique_ptr<LockedKeyStore>> lock() override {
        return std::unique_ptr<LockedKeyStore>(new Locked(entries_));
    }

private:
    struct Locked final : LockedKeyStore {
        explicit Locked(std::map<std::string, std::vector<std::uint8_t>>& entries) : entries(entries) {}
        Result<std::optional<KeyBytes>> read_bytes(std::string_view name) override {
            auto it = entries.find(std::string(name));
            if (it == entries.end()) return std::optional<KeyBytes>();
            return std::optional<KeyBytes>(KeyBytes(it->second));
        }
        Status write_bytes(std::string_view name, std::span<const std::uint8_t> bytes) override {
            entries[std::string(name)].assign(bytes.begin(), bytes.end());
            return {};
        }
        std::map<std::string, std::vector<std::uint8_t>>& entries;
    };
    std::map<std::string, std::vector<std::uint8_t>> entries_;
};

struct Setup {
    testing::FakeProviderPeer peer;
    MemoryKeys keys;
    JournalSetting setting;
    std::filesystem::path folder;
    Json turn;
    ProviderEndpoint endpoint;

    Setup()
        : peer(std::filesystem::temp_directory_path() / ("velmo-bench-pki-" + std::to_string(getpid()))),
          folder(std::filesystem::current_path() / ("velmo-bench-journal-" + std::to_string(getpid()))) {
        std::ifstream in(std::string(VELMO_SOURCE_DIR) + "/tests/customer_turn/fixtures/customer-intake-owner.json");
        std::stringstream text;
        text << in.rdbuf();
        turn = *read_json(text.str());
        setting.keys = &keys;
        setting.checks.customer = [](std::string_view kind, const Json& t) { return validate_customer_turn(kind, t); };
        setting.checks.question_advisor = [](const Json& t) { return check_question_advisor_turn(t); };
        setting.local_data_folder = [this] { return std::optional<std::filesystem::path>(folder); };
        endpoint.ca_file = peer.ca_file();
        endpoint.connect_to = peer.connect_to();
    }
    ~Setup() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// One set-up for the whole run, ended at exit: the peer stops and removes its
// certificates, the journal folder goes.
Setup& setup() {
    static Setup made;
    return made;
}

// Idempotency keys stay distinct across repetitions of the row.
int g_turn = 0;

void BM_CustomerTurnInvocation(benchmark::State& state) {
    Setup& s = setup();
    const std::string body = write_json_sorted(s.turn["body"]);
    const std::string url = std::string(openai_api_origin) + "/v1/responses";
    std::vector<double> call_samples;
    auto ours = [&](bench::Stopwatch& watch) {
        Json turn = s.turn;
        turn["idempotency_key"] = "turn:bench:" + std::to_string(getpid()) + ":" + std::to_string(g_turn++);
        watch.start();
        bool ok = validate_customer_turn("openai_api", turn).has_value();
        auto journal = open_turn_journal("openai_api", turn, TurnFamily::customer, s.setting);
        ok = ok && journal && recover_journal_reply(*journal).has_value() && journal_mark_started(*journal).has_value();
        std::string answer;
        if (ok) {
            bench::Stopwatch call;
            call.start();
            auto reply = call_responses_for_customer_turn(turn, "sk-bench", s.endpoint);
            call.stop();
            call_samples.push_back(call.ms());
            ok = reply && journal_mark_completed(*journal, provider_reply_to_value(*reply)).has_value();
            if (ok) answer = provider_reply_to_json(*reply);
        }
        benchmark::DoNotOptimize(answer);
        return ok;
    };
    // The same POST with nothing of ours around it: one handle, the body, the key.
    auto bare = [&](bench::Stopwatch&) {
        return bench::bare_post(url, s.endpoint, body,
                                {"Authorization: Bearer sk-bench", "Content-Type: application/json"});
    };
    bench::side_by_side(state, 0, ours, bare);
    // The Responses call alone (turn check, request, TLS exchange, reply
    // checks); the rest of the turn is the journal.
    state.counters["call_median_ms"] = bench::median(call_samples);
}

BENCHMARK(BM_CustomerTurnInvocation)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmo

// Time to validate the largest turns the rules allow: a customer turn of
// 10,000 input items, 32 tools and 100,000 characters of instructions whose
// compact text is exactly 4,193,280 bytes, and a question-advisor turn padded
// to the same size, side by side in one process.

#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/sha256.h"
#include "customer_turn/customer_turn_contract.h"
#include "customer_turn/question_advisor_turn_contract.h"

namespace {

using velmo::Json;

Json load_fixture(const char* name) {
    std::ifstream in(std::string(VELMO_SOURCE_DIR) + "/tests/customer_turn/fixtures/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto value = velmo::read_json(buffer.str());
    if (!value) std::abort();
    return *value;
}

Json largest_customer_turn() {
    Json turn = load_fixture("customer-research-preparer.json");
    Json& body = turn["body"];
    std::string instructions(100000, 'i');
    turn["prompt_checksum_sha256"] = velmo::sha256_hex(instructions);
    body["instructions"] = instructions;
    Json tools = Json::array();
    for (int i = 0; i < 32; ++i) tools.push_back(body["tools"][i % body["tools"].size()]);
    body["tools"] = tools;
    Json items = Json::array();
    for (int i = 0; i < 10000; ++i) {
        items.push_back(Json::object({{"role", "user"}, {"content", ""}}));
    }
    body["input"] = items;
    // Spread the remaining bytes over the items' texts.
    std::size_t spare = velmo::kTurnDocumentMaxBytes - velmo::write_json_sorted(turn).size();
    for (std::size_t i = 0; i < 10000; ++i) {
        std::size_t share = spare / 10000 + (i < spare % 10000 ? 1 : 0);
        body["input"][i]["content"] = std::string(share, 'x');
    }
    if (velmo::write_json_sorted(turn).size() != velmo::kTurnDocumentMaxBytes) std::abort();
    if (!velmo::validate_customer_turn("openai_api", turn)) std::abort();
    return turn;
}

Json largest_advisor_turn() {
    Json turn = load_fixture("advisor-ascii.json");
    std::string& content = turn["body"]["input"][0]["content"].get_ref<std::string&>();
    content += std::string(velmo::kTurnDocumentMaxBytes - velmo::write_json_sorted(turn).size(), ' ');
    if (!velmo::validate_question_advisor_turn("openai_api", turn)) std::abort();
    return turn;
}

// The largest question-advisor turn, next to the largest customer turn as
// its reference; the goal is the advisor turn's own time.
void BM_ValidateLargestQuestionAdvisorTurn(benchmark::State& state) {
    const Json advisor = largest_advisor_turn();
    const Json customer = largest_customer_turn();
    auto ours = [&](velmo::bench::Stopwatch&) {
        return velmo::validate_question_advisor_turn("openai_api", advisor).has_value();
    };
    auto reference = [&](velmo::bench::Stopwatch&) {
        return velmo::validate_customer_turn("openai_api", customer).has_value();
    };
    velmo::bench::side_by_side(state, 10, ours, reference, velmo::bench::GoalKind::milliseconds);
}
BENCHMARK(BM_ValidateLargestQuestionAdvisorTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

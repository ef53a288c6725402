// The strict reader plus the canonical (sorted, hashed-form) writer against
// nlohmann's own parse and dump, on the same generated document of about
// 2 MiB: records with names, numbers of all three kinds, non-ASCII text,
// escapes and nested arrays, in the shape of provider replies and turns.

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/json_sha256.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {

std::string make_document() {
    std::uint64_t state = 0x243f6a8885a308d3ULL;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const char* words[] = {"alpha", "r\xC3\xA9sum\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "quote\\\"d", "line\\nbreak",
                           "path/to/x", "\xF0\x9F\x98\x80", "plain text of a moderate length for the reply"};
    std::string text = "{\"items\":[";
    for (int i = 0; text.size() < 2 * 1024 * 1024; ++i) {
        if (i) text += ',';
        text += "{\"id\":\"" + std::to_string(next()) + "\"";
        text += ",\"index\":" + std::to_string(i);
        text += ",\"delta\":-" + std::to_string(next() % 100000);
        text += ",\"score\":" + std::to_string(next() % 1000) + "." + std::to_string(next() % 1000);
        text += ",\"tiny\":" + std::to_string(next() % 9 + 1) + "e-" + std::to_string(next() % 20 + 6);
        text += ",\"flag\":" + std::string(next() % 2 ? "true" : "false");
        text += ",\"missing\":null";
        text += ",\"name\":\"" + std::string(words[next() % 8]) + " " + words[next() % 8] + "\"";
        text += ",\"tags\":[";
        for (int t = 0, n = static_cast<int>(next() % 5); t < n; ++t) {
            if (t) text += ',';
            text += '"';
            text += words[next() % 8];
            text += '"';
        }
        text += "],\"nested\":{\"z\":" + std::to_string(next() % 50) + ",\"b\":[1,2.5,{\"y\":\"v\",\"a\":[]}]}";
        text += ",\"amount\":" + std::to_string(next() % 100) + ".0}";
    }
    text += "],\"count\":1}";
    return text;
}

const std::string& document() {
    static const std::string text = make_document();
    return text;
}

void NlohmannParseDump(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same with nlohmann's member-order-keeping value type, which is the
// type the strict reader builds.
void NlohmannOrderedParseDump(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto value = nlohmann::ordered_json::parse(text);
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void StrictReadCanonicalWrite(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto value = velmo::read_json(text);
        auto out = velmo::write_json(*value, {});
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void NlohmannParse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}

void StrictRead(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) benchmark::DoNotOptimize(velmo::read_json(text));
}

void NlohmannDump(benchmark::State& state) {
    const auto value = nlohmann::json::parse(document());
    for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}

void CanonicalWrite(benchmark::State& state) {
    const auto value = *velmo::read_json(document());
    for (auto _ : state) benchmark::DoNotOptimize(velmo::write_json(value, {}));
}

void CanonicalHash(benchmark::State& state) {
    const auto value = *velmo::read_json(document());
    for (auto _ : state) benchmark::DoNotOptimize(velmo::json_sha256(value));
}

}  // namespace

BENCHMARK(NlohmannParseDump)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannOrderedParseDump)->Unit(benchmark::kMillisecond);
BENCHMARK(StrictReadCanonicalWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(StrictRead)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(CanonicalWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(CanonicalHash)->Unit(benchmark::kMillisecond);

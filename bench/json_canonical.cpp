// The strict reader plus the canonical (sorted, hashed-form) writer against
// nlohmann's own parse and dump, side by side in one process, on the same generated document of about
// 2 MiB: records with names, numbers of all three kinds, non-ASCII text,
// escapes and nested arrays, in the shape of provider replies and turns.
// One more row reads a call's arguments whose member names repeat, beside a
// text of the same size without repeats.

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/json_sha256.h"

#include "common/sha256.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// Each row: ours against nlohmann's member-order-keeping value type (the
// type the strict reader builds), side by side in one process.
void StrictReadCanonicalWrite(benchmark::State& state) {
    const std::string& text = document();
    auto ours = [&](velmo::bench::Stopwatch&) {
        auto value = velmo::read_json(text);
        if (!value) return false;
        auto out = velmo::write_json(*value, {});
        benchmark::DoNotOptimize(out);
        return out.has_value();
    };
    auto theirs = [&](velmo::bench::Stopwatch&) {
        auto value = nlohmann::ordered_json::parse(text);
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
        return true;
    };
    velmo::bench::side_by_side(state, 0, ours, theirs);
}

void StrictRead(benchmark::State& state) {
    const std::string& text = document();
    auto ours = [&](velmo::bench::Stopwatch&) {
        auto value = velmo::read_json(text);
        benchmark::DoNotOptimize(value);
        return value.has_value();
    };
    auto theirs = [&](velmo::bench::Stopwatch&) {
        auto value = nlohmann::ordered_json::parse(text);
        benchmark::DoNotOptimize(value);
        return true;
    };
    velmo::bench::side_by_side(state, 0, ours, theirs);
}

void CanonicalWrite(benchmark::State& state) {
    const auto value = *velmo::read_json(document());
    const auto theirs_value = nlohmann::ordered_json::parse(document());
    auto ours = [&](velmo::bench::Stopwatch&) {
        auto out = velmo::write_json(value, {});
        benchmark::DoNotOptimize(out);
        return out.has_value();
    };
    auto theirs = [&](velmo::bench::Stopwatch&) {
        std::string out = theirs_value.dump();
        benchmark::DoNotOptimize(out);
        return true;
    };
    velmo::bench::side_by_side(state, 0, ours, theirs);
}

// The canonical hash against writing the same text with nlohmann and hashing
// it with the program's SHA-256.
void CanonicalHash(benchmark::State& state) {
    const auto value = *velmo::read_json(document());
    const auto theirs_value = nlohmann::ordered_json::parse(document());
    auto ours = [&](velmo::bench::Stopwatch&) {
        benchmark::DoNotOptimize(velmo::json_sha256(value));
        return true;
    };
    auto theirs = [&](velmo::bench::Stopwatch&) {
        benchmark::DoNotOptimize(velmo::sha256_hex(theirs_value.dump()));
        return true;
    };
    velmo::bench::side_by_side(state, 0, ours, theirs);
}

// A call's arguments in which 40,000 member names each come twice, read with
// the repeats listed, against a text of the same size whose 80,000 names all
// differ. Listing the repeats should cost little beside reading the members.
std::string call_arguments(bool repeated) {
    std::string text = "{\"invocation\":{";
    for (int i = 0; i < 80000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "n%06d", repeated ? i / 2 : i);
        if (i) text += ',';
        text += '"';
        text += name;
        text += "\":0";
    }
    return text + "}}";
}

void RepeatedNamesListed(benchmark::State& state) {
    static const std::string with_repeats = call_arguments(true);
    static const std::string without = call_arguments(false);
    auto ours = [&](velmo::bench::Stopwatch&) {
        std::vector<velmo::RepeatedMember> repeated;
        auto value = velmo::read_call_arguments_json(with_repeats, &repeated);
        benchmark::DoNotOptimize(value);
        return value.has_value() && repeated.size() == 40000;
    };
    auto theirs = [&](velmo::bench::Stopwatch&) {
        std::vector<velmo::RepeatedMember> repeated;
        auto value = velmo::read_call_arguments_json(without, &repeated);
        benchmark::DoNotOptimize(value);
        return value.has_value() && repeated.empty();
    };
    velmo::bench::side_by_side(state, 1.5, ours, theirs);
}

}  // namespace

BENCHMARK(StrictReadCanonicalWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(StrictRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(CanonicalWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(CanonicalHash)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(RepeatedNamesListed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

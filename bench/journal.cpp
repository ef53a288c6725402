// Recording "started" then "completed" for a 2 MiB reply, against writing and
// flushing the same bytes once per phase with nothing else around them, side
// by side in one process (see side_by_side.h).
//
// The journal's extra work per turn: reading the state before each phase
// (decrypting what exists), writing the record text, encrypting, the hard
// link, and a flush of the folder after each publication.

#include "customer_journal/journal_entry_file.h"
#include "customer_journal/journal_scope.h"
#include "customer_journal/journal_turn_state.h"

#include "side_by_side.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Entry keys and file names stay distinct across repetitions of a row.
int g_turn = 0;

class MemoryKeys final : public KeyStoreAccess {
public:
    Result<std::unique_ptr<LockedKeyStore>> lock() override { return std::unique_ptr<LockedKeyStore>(new Locked(*this)); }

private:
    struct Locked final : LockedKeyStore {
        explicit Locked(MemoryKeys& keys) : keys(keys) {}
        Result<std::optional<KeyBytes>> read_bytes(std::string_view name) override {
            auto it = keys.entries.find(std::string(name));
            if (it == keys.entries.end()) return std::optional<KeyBytes>();
            return std::optional<KeyBytes>(KeyBytes(it->second));
        }
        Status write_bytes(std::string_view name, std::span<const std::uint8_t> bytes) override {
            keys.entries[std::string(name)].assign(bytes.begin(), bytes.end());
            return {};
        }
        MemoryKeys& keys;
    };
    std::map<std::string, std::vector<std::uint8_t>> entries;
};

Json turn(int n) {
    return Json{{"tenant_id", "0a1b2c3d-0000-4000-8000-000000000001"},
                {"user_id", "0a1b2c3d-0000-4000-8000-000000000002"},
                {"device_id", "0a1b2c3d-0000-4000-8000-000000000003"},
                {"execution_session_id", "0a1b2c3d-0000-4000-8000-000000000004"},
                {"invocation_id", "invocation-" + std::to_string(n)},
                {"idempotency_key", "key-" + std::to_string(n)}};
}

// A provider reply whose record text is just under 2 MiB: structured content
// (objects, numbers, text) as a research memorandum would carry.
Json two_mib_reply() {
    Json sections = Json::array();
    std::size_t size = 0;
    for (int i = 0; size < 2 * 1024 * 1024 - 4096; ++i) {
        Json section = {{"heading", "Section " + std::to_string(i)},
                        {"text", std::string(900, static_cast<char>('a' + i % 26))},
                        {"citations", Json::array({i, i + 0.5, "Art. " + std::to_string(i)})},
                        {"confidence", 0.75}};
        size += write_json_sorted(section).size() + 1;
        sections.push_back(std::move(section));
    }
    return Json{{"content", {{"sections", std::move(sections)}}},
                {"input_tokens", 12000},
                {"output_tokens", 480000},
                {"served_provider_model_revision", nullptr},
                {"provider_reported_model_identifier", "gpt-test"},
                {"cost_known", false},
                {"estimated_customer_cost", nullptr},
                {"currency", nullptr}};
}

struct Bench {
    fs::path local_data;
    MemoryKeys keys;
    JournalSetting setting;
    Json reply = two_mib_reply();

    Bench() {
        // Beside the working folder, on a disk where a flush costs what it costs.
        local_data = fs::current_path() / ("velmo-journal-bench-" + std::to_string(::getpid()));
        fs::create_directories(local_data);
        setting.keys = &keys;
        setting.checks.customer = [](std::string_view, const Json&) { return Status{}; };
        setting.checks.question_advisor = [](const Json&) { return Status{}; };
        setting.local_data_folder = [this] { return std::optional<fs::path>(local_data); };
    }
    ~Bench() { fs::remove_all(local_data); }
};

// Our two phases against the floor: the same bytes per phase (a small
// "started" file, then the reply's file), each written to a new file and
// flushed once. With folder_flush the floor also flushes the folder after
// each file, as a published entry needs: the journal's own flush count, so
// that row shows what the journal adds beyond its durability.
void journal_against_floor(benchmark::State& state, bool folder_flush) {
    Bench bench;
    const std::string record = *journal_record_text("completed", std::string(64, 'a'), &bench.reply);
    const std::vector<std::uint8_t> started(31 + 100, 0x5a);
    const std::vector<std::uint8_t> completed(31 + record.size(), 0x5a);
    const int folder = ::open(bench.local_data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t bytes = 0;
    auto ours = [&](bench::Stopwatch& watch) {
        auto journal = open_turn_journal("openai_api", turn(g_turn++), TurnFamily::customer, bench.setting);
        if (!journal) return false;
        watch.start();
        if (!journal_mark_started(*journal) || !journal_mark_completed(*journal, bench.reply)) return false;
        watch.stop();
        bytes = fs::file_size(journal->scope_folder() /
                              journal_entry_name(journal->entry_key(), JournalPhase::completed));
        return true;
    };
    auto floor = [&](bench::Stopwatch&) {
        for (const auto* data : {&started, &completed}) {
            const fs::path path = bench.local_data / ("plain-" + std::to_string(g_turn++));
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            bool ok = fd >= 0 && ::write(fd, data->data(), data->size()) == static_cast<ssize_t>(data->size()) &&
                      ::fsync(fd) == 0;
            if (folder_flush) ok = ok && ::fsync(folder) == 0;
            if (fd >= 0) ::close(fd);
            if (!ok) return false;
        }
        return true;
    };
    bench::side_by_side(state, 1.5, ours, floor);
    ::close(folder);
    state.counters["completed_file_bytes"] = static_cast<double>(bytes);
}

void BM_JournalStartedThenCompleted(benchmark::State& state) { journal_against_floor(state, false); }
void BM_JournalAgainstTheSameFlushes(benchmark::State& state) { journal_against_floor(state, true); }

BENCHMARK(BM_JournalStartedThenCompleted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_JournalAgainstTheSameFlushes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace
}  // namespace velmo

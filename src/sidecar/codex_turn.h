#pragma once
// One model call through the Codex program's non-interactive mode: the
// instructions replace Codex's own, the prompt goes in on standard input, the
// answer must follow the output schema, and every machine tool of Codex is
// switched off (read-only sandbox, no approvals, no shell, no web search, no
// plugins). Anything Codex reports doing besides answering is a refused tool
// action; nothing the model returns is ever run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error_code.h"
#include "common/json_value.h"
#include "sidecar/codex_process.h"

namespace velmo::sidecar {

// What a failed mode reports on standard output.
struct SidecarFailure {
    ErrorCode code;
    std::optional<std::string> event_type;
    std::optional<std::uint64_t> tool_action_count;
};

struct TurnRequest {
    std::string model;
    std::string instructions;
    std::string prompt;
    Json output_schema;                       // a JSON object
    std::optional<std::string> reasoning_effort;
    std::filesystem::path folder;             // this call's own folder (made and kept by the caller)
    std::filesystem::path state_folder;       // Codex's state databases and logs
    Clock::time_point deadline;
};

struct TurnAnswer {
    std::string text;  // the model's final answer as it returned it
    Json value;        // the same, read as JSON and checked against the schema
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
};

using TurnResult = std::expected<TurnAnswer, SidecarFailure>;

TurnResult run_codex_turn(const TurnRequest& request);

// Reads the event lines of one non-interactive Codex run (exposed for tests of
// the reading rules). exit_code is the Codex program's.
TurnResult read_codex_events(const std::string& events, int exit_code, const Json& output_schema);

// The checks an answer must pass against the schema's top level: the type
// "object", its required members and, when additional members are refused,
// no member outside its properties.
bool answer_fits_schema(const Json& answer, const Json& schema);

// A TOML basic string holding text (for -c overrides).
std::string toml_string(const std::string& text);

}  // namespace velmo::sidecar

/*
 * Turns one model request into a single non-interactive Codex run, and that run's event stream
 * into an answer or a failure code. run_codex_turn writes the schema and instructions into the
 * caller's folder and builds arguments that pin the sandbox and switch features off. It then runs
 * Codex once with "debug models" to get a trimmed catalog entry for the model, writes that to
 * models.json and adds it as an override before the final "-". The real run's JSON lines go to
 * read_codex_events: a malformed line ends reading at once, and otherwise failures are ranked with
 * refused actions first, then sign-in trouble, a failed turn, missing pieces and a schema
 * mismatch.
 */
#include "sidecar/codex_turn.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <string_view>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "sidecar/sidecar_folders.h"

namespace velmo::sidecar {
namespace {

// Codex's JSON event stream of one run is small (one answer, a few events);
// anything far beyond the largest answer the desktop accepts is refused.
constexpr std::size_t kEventStreamCap = 8 * 1024 * 1024;

// Codex features that give the model a way to act on the machine or the
// network; all are switched off for the customer's turns.
constexpr const char* kDisabledFeatures[] = {
    "shell_tool",       "unified_exec",        "view_image",          "goals",
    "multi_agent",      "multi_agent_v2",      "apps",                "plugins",
    "image_generation", "browser_use",         "browser_use_external", "computer_use",
    "hooks",            "skill_search",        "tool_suggest",        "sleep_tool",
    "shell_snapshot",   "code_mode",           "code_mode_host",      "code_mode_host_grpc",
    "code_mode_interrupt", "in_app_browser",   "remote_plugin",       "incremental_tools",
    "incremental_tools_legacy_gcp", "api_key_model_discovery", "deferred_tool_world_state",
    "unbounded_connection_retries",
};

// Only the code is filled in; the event type and action count stay empty, so the report carries
// neither.
SidecarFailure failure(const char* code) { return SidecarFailure{ErrorCode(code), std::nullopt, std::nullopt}; }

// The stream's state after close is the result, so a failed open, a failed write and a failed
// flush all give false.
bool write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// A member counts only when it is a non-negative integer; a missing member, a negative number, a
// float or a string all give none, and the final check of the event stream then treats the usage
// as missing.
std::optional<std::uint64_t> unsigned_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// Codex's own description of the model, without what would hand the model
// more than plain answering: the code-mode tool host, sub-agents and the
// experimental tools. A model Codex does not list gets no entry and Codex's
// plain defaults.
std::optional<std::string> plain_model_catalog(const std::filesystem::path& program, const CodexCommand& base,
                                               const std::string& model, Clock::time_point deadline) {
    // The catalog query copies the turn's command, so it runs with the same environment and
    // working folder. Only its arguments are replaced, and dropping the input sends /dev/null to
    // its standard input.
    CodexCommand command = base;
    command.arguments = {"debug", "models"};
    command.input.reset();
    command.output_cap = 4 * 1024 * 1024;
    // The query shares the turn's deadline, so time it spends leaves less for the answer itself.
    auto outcome = run_codex(program, command, deadline);
    // Any failure gives none; the caller reports the runtime as unavailable instead of running
    // without a catalog.
    if (!outcome.started || outcome.timed_out || outcome.output_too_large || outcome.exit_code != 0)
        return std::nullopt;
    auto catalog = read_json(outcome.output);
    if (!catalog || !catalog->is_object() || !(*catalog)["models"].is_array()) return std::nullopt;
    Json models = Json::array();
    // Every entry whose slug matches is kept, so a slug listed twice gives two entries; entries
    // that are not objects are skipped.
    for (const auto& entry : (*catalog)["models"]) {
        if (!entry.is_object() || entry.value("slug", std::string()) != model) continue;
        // Every other member of the entry is kept exactly as Codex reported it.
        Json plain = entry;
        plain.erase("tool_mode");
        plain.erase("multi_agent_version");
        plain.erase("multi_agent_reasoning_effort");
        plain.erase("model_messages");
        plain.erase("apply_patch_tool_type");
        plain["experimental_supported_tools"] = Json::array();
        plain["supports_search_tool"] = false;
        models.push_back(std::move(plain));
    }
    Json result = Json::object();
    result["models"] = std::move(models);
    // Sorted keys make the same catalog always produce the same file.
    return write_json_sorted(result);
}

}  // namespace

std::string toml_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A schema that is not an object fails every answer, and one whose type is missing or other than
// "object" passes any answer. With required ["ok"], additionalProperties false and properties
// {ok}, {} fails, {"ok":true,"x":1} fails on x, and {"ok":"yes"} passes, because member types are
// never checked.
bool answer_fits_schema(const Json& answer, const Json& schema) {
    if (!schema.is_object()) return false;
    auto type = schema.find("type");
    if (type == schema.end() || *type != "object") return true;  // only object answers are checked further
    if (!answer.is_object()) return false;
    // A required member that is not an array is ignored; a non-string name inside it fails the
    // answer.
    if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
        for (const auto& name : *required) {
            if (!name.is_string() || !answer.contains(name.get<std::string>())) return false;
        }
    }
    // Only a literal false refuses extra members. When properties is missing or not an object, any
    // member at all fails the answer.
    auto additional = schema.find("additionalProperties");
    if (additional != schema.end() && *additional == false) {
        auto properties = schema.find("properties");
        for (const auto& [name, value] : answer.items()) {
            (void)value;
            if (properties == schema.end() || !properties->is_object() || !properties->contains(name)) return false;
        }
    }
    return true;
}

// Later events replace earlier ones, so the last completed agent message and the last
// turn.completed usage are the ones kept. Event types not named here are ignored.
TurnResult read_codex_events(const std::string& events, int exit_code, const Json& output_schema) {
    std::optional<std::string> answer_text;
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    bool completed = false;
    bool failed = false;
    bool unauthorized = false;
    std::set<std::string> actions;
    std::string action_type;

    // A last line without a newline is still read, after which rest is empty.
    std::string_view rest(events);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        auto event = read_json(line);
        if (!event || !event->is_object() || !(*event)["type"].is_string())
            return std::unexpected(failure("connector_sidecar_response_invalid"));
        const std::string type = (*event)["type"].get<std::string>();
        // Started, updated and completed events of one item share its id, so one action is counted
        // once.
        if (type.rfind("item.", 0) == 0) {
            const Json& item = (*event)["item"];
            if (!item.is_object() || !item["type"].is_string())
                return std::unexpected(failure("connector_sidecar_response_invalid"));
            const std::string kind = item["type"].get<std::string>();
            // Only the completed form of an agent message is the answer, and a completed message
            // without string text makes the stream invalid.
            if (kind == "agent_message") {
                if (type == "item.completed") {
                    if (!item["text"].is_string()) return std::unexpected(failure("connector_sidecar_response_invalid"));
                    answer_text = item["text"].get<std::string>();
                }
            } else if (kind != "reasoning" && kind != "error") {
                // Commands, file changes, tool calls, searches: the model tried
                // to act. The item id tells one action from its updates.
                std::string id = item["id"].is_string() ? item["id"].get<std::string>() : std::to_string(actions.size());
                // An item without a string id is keyed by the set's size at that moment, so two
                // id-less items in a row get "0" and "1" and count as two actions.
                actions.insert(id);
                // Only the first action's kind is reported, prefixed "codex."; later actions only
                // raise the count.
                if (action_type.empty()) action_type = "codex." + kind;
            }
        } else if (type == "turn.completed") {
            // A turn.completed without a usage object is invalid. With one, a missing or
            // non-integer count leaves that token total unset, which fails the final check.
            const Json& usage = (*event)["usage"];
            if (!usage.is_object()) return std::unexpected(failure("connector_sidecar_response_invalid"));
            input_tokens = unsigned_member(usage, "input_tokens");
            output_tokens = unsigned_member(usage, "output_tokens");
            completed = true;
        } else if (type == "turn.failed" || type == "error") {
            std::string message;
            const Json& holder = type == "error" ? *event : (*event)["error"];
            if (holder.is_object() && holder.contains("message") && holder["message"].is_string())
                message = holder["message"].get<std::string>();
            if (message.find("401") != std::string::npos || message.find("nauthorized") != std::string::npos)
                unauthorized = true;
            if (type == "turn.failed") failed = true;
        }
    }

    // Any action outranks every other outcome, even a schema-valid answer with exit code 0; the
    // count is of distinct item ids.
    if (!actions.empty()) {
        SidecarFailure refused{ErrorCode("connector_tool_action_rejected"), action_type, actions.size()};
        return std::unexpected(refused);
    }
    // The sign-in code needs the run to have failed as well; a 401 mentioned in a run that
    // completed with exit code 0 is ignored.
    if (unauthorized && (failed || exit_code != 0)) return std::unexpected(failure("connector_codex_not_authenticated"));
    if (failed || exit_code != 0) return std::unexpected(failure("connector_sidecar_failed"));
    // A zero exit still needs a turn.completed, a final message and both token counts.
    if (!completed || !answer_text || !input_tokens || !output_tokens)
        return std::unexpected(failure("connector_sidecar_response_invalid"));
    // The answer text must itself parse as JSON; the reply keeps the raw text next to the parsed
    // value.
    auto value = read_json(*answer_text);
    if (!value || !answer_fits_schema(*value, output_schema))
        return std::unexpected(failure("connector_sidecar_response_invalid"));
    return TurnAnswer{*answer_text, std::move(*value), *input_tokens, *output_tokens};
}

// Checks the program, the account home and the schema's shape before anything touches the disk.
// Every file goes into the caller's folder, and the caller removes it.
TurnResult run_codex_turn(const TurnRequest& request) {
    auto program = locate_codex_program();
    if (!program) return std::unexpected(failure("connector_official_runtime_unavailable"));
    auto account = account_home();
    if (!account) return std::unexpected(failure("connector_codex_home_unavailable"));
    if (!request.output_schema.is_object()) return std::unexpected(failure("connector_codex_turn_unsupported"));

    // Codex works in an empty subfolder, so the schema, instructions and catalog files sit beside
    // its working folder, not inside it.
    const auto work = request.folder / "work";
    const auto schema_file = request.folder / "output-schema.json";
    const auto instructions_file = request.folder / "instructions.md";
    // Any failure here, including a write that fails, is reported as the home being unavailable.
    if (!make_private_folder(work) || !make_private_folder(request.state_folder) ||
        !write_file(schema_file, write_json_sorted(request.output_schema)) ||
        !write_file(instructions_file, request.instructions))
        return std::unexpected(failure("connector_codex_home_unavailable"));

    // The read-only sandbox is set both by flag and by -c override. "-" must stay the last
    // argument, because the catalog override is inserted just before it.
    CodexCommand command;
    command.arguments = {"exec", "--json", "--skip-git-repo-check", "--ephemeral", "--ignore-rules",
                         "--sandbox", "read-only", "--model", request.model,
                         "--output-schema", schema_file.string(), "--cd", work.string()};
    // Each setting becomes a "-c key=value" pair. String values must already be TOML-quoted,
    // through toml_string or the literal quotes below, while booleans and numbers go in bare.
    auto set = [&](const std::string& key, const std::string& value) {
        command.arguments.push_back("-c");
        command.arguments.push_back(key + "=" + value);
    };
    set("model_instructions_file", toml_string(instructions_file.string()));
    set("approval_policy", "\"never\"");
    set("sandbox_mode", "\"read-only\"");
    set("web_search", "\"disabled\"");
    set("include_environment_context", "false");
    // No project instructions (AGENTS.md and the like): Codex would collect
    // them from the working folder up to the enclosing repository, which can
    // be the user's home, and send them with the call.
    set("project_doc_max_bytes", "0");
    set("include_permissions_instructions", "false");
    set("include_apps_instructions", "false");
    set("skills.include_instructions", "false");
    set("check_for_update_on_startup", "false");
    set("analytics.enabled", "false");
    set("history.persistence", "\"none\"");
    set("log_dir", toml_string((request.state_folder / "log").string()));
    // Without a reasoning effort, Codex keeps its own default.
    if (request.reasoning_effort) set("model_reasoning_effort", toml_string(*request.reasoning_effort));
    // Each of the 28 features gets its own --disable flag.
    for (const char* feature : kDisabledFeatures) {
        command.arguments.push_back("--disable");
        command.arguments.push_back(feature);
    }
    command.arguments.push_back("-");  // the prompt comes on standard input
    // Git must not find a repository above our folders (the user's home can
    // be one): Codex describes the repository of its working folder, with
    // its path and remotes, to the provider. A repository named outright
    // stops git's search, and /dev/null is never one, so every git command
    // of the call finds none, whatever our folders' path holds (a list of
    // ceiling folders cannot name a path with ':', git's list separator).
    command.environment = codex_environment(*account, {"CODEX_SQLITE_HOME=" + request.state_folder.string(),
                                             "GIT_DIR=/dev/null"});
    command.working_directory = work;
    command.input = request.prompt;
    // The 8 MiB cap turns a longer stream into a too-large outcome, so a cut stream is never
    // parsed.
    command.output_cap = kEventStreamCap;

    const auto catalog_file = request.folder / "models.json";
    // The query runs before the catalog override exists, so it does not depend on the file it is
    // used to write.
    auto catalog = plain_model_catalog(*program, command, request.model, request.deadline);
    if (!catalog) return std::unexpected(failure("connector_official_runtime_unavailable"));
    if (!write_file(catalog_file, *catalog)) return std::unexpected(failure("connector_codex_home_unavailable"));
    // After the insertion the tail reads "-c", "model_catalog_json=\"…/models.json\"", "-", so the
    // prompt marker stays last.
    command.arguments.insert(command.arguments.end() - 1, {"-c", "model_catalog_json=" + toml_string(catalog_file.string())});

    // Outcomes are checked in order: not started, timed out, then too large. Only a complete
    // stream reaches the event reader, along with the exit code.
    auto outcome = run_codex(*program, command, request.deadline);
    if (!outcome.started) return std::unexpected(failure("connector_official_runtime_unavailable"));
    if (outcome.timed_out) return std::unexpected(failure("connector_sidecar_timeout"));
    if (outcome.output_too_large) return std::unexpected(failure("connector_response_too_large"));
    return read_codex_events(outcome.output, outcome.exit_code, request.output_schema);
}

}  // namespace velmo::sidecar

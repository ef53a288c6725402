/*
 * Carries out the sidecar's modes: status, login, logout, preparing or clearing the customer home,
 * a one-shot run, a capability check and a long-lived runtime session. Each mode finds the Codex
 * program and the folder it needs, runs Codex under a deadline and writes its result to standard
 * output. Failures go out as a JSON record with an error code, except in status mode, which
 * answers only with its exit code. One-shot runs and capability checks each hold a locked
 * RunFolder under the sidecar root, and run_plan makes a turn folder inside it. Runtime sessions
 * put their turn folders in the prepared customer home, and each invocation id must be prepared
 * before it can be exchanged.
 */
#include "sidecar/sidecar_modes.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/sha256.h"
#include "sidecar/sidecar_folders.h"

namespace velmo::sidecar {
namespace {

using namespace std::chrono_literals;

// Each limit stays well inside the desktop's own for the mode, so the
// sidecar reports its own failure before the desktop gives up on it.
constexpr auto kStatusLimit = 30s;   // desktop: 40 s
constexpr auto kLogoutLimit = 35s;   // desktop: 45 s
constexpr auto kLoginLimit = 600s;   // desktop: 615 s, then a cancel
constexpr auto kCapabilityLimit = 120s;  // desktop: 150 s
// Used only by codex_version, which has no desktop limit of its own.
constexpr auto kVersionLimit = 10s;
// Output kept for status and logout, which are judged by their exit code alone.
constexpr std::size_t kSmallOutput = 64 * 1024;
// The largest invocation the run mode accepts on standard input.
constexpr std::size_t kInvocationCap = 4 * 1024 * 1024;
// A runtime control line may be up to 1,024 bytes longer than an invocation.
constexpr std::size_t kControlLineCap = 4 * 1024 * 1024 + 1024;
constexpr std::size_t kRunReplyCap = 2 * 1024 * 1024;
constexpr std::size_t kContentCap = 2 * 1024 * 1024;
// The total login output read across all chunks, lines without links included, before the sign-in
// is given up.
constexpr std::size_t kLoginReadCap = 64 * 1024;
// At most four distinct sign-in links are forwarded per login.
constexpr std::size_t kLoginLinksMax = 4;
constexpr std::string_view kAuthorizePrefix = "https://auth.openai.com/oauth/authorize?";

// Wall-clock milliseconds since the Unix epoch, used for the receipt's start and end times;
// deadlines use the steady clock instead.
std::uint64_t unix_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Accepts fractional seconds: 1.5 gives a point 1,500 ms from now on the steady clock.
Clock::time_point seconds_from_now(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::optional<std::filesystem::path> codex_or_nothing() { return locate_codex_program(); }

// Reads all of standard input, up to cap bytes; none when there is more.
std::optional<std::string> read_all_stdin(std::size_t cap) {
    std::string text;
    char chunk[16384];
    for (;;) {
        ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // Any read error other than EINTR gives none, just as too much input does.
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        // A read that would take the total past cap fails the whole read, so exactly cap bytes
        // pass and cap + 1 fails.
        if (text.size() + static_cast<std::size_t>(got) > cap) return std::nullopt;
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

// A sign-in link as the Codex program prints it: on the authorisation host's
// /oauth/authorize path, printable ASCII up to the first blank, no fragment,
// at most 2,048 bytes. Anything else is not forwarded.
std::optional<std::string> find_authorization_link(std::string_view line) {
    // Only the first occurrence of the prefix in a line is examined. The link ends at the first
    // space, control byte or non-ASCII byte.
    auto at = line.find(kAuthorizePrefix);
    if (at == std::string_view::npos) return std::nullopt;
    auto end = at;
    while (end < line.size() && static_cast<unsigned char>(line[end]) > 0x20 &&
           static_cast<unsigned char>(line[end]) < 0x7f)
        ++end;
    std::string_view link = line.substr(at, end - at);
    // A link that is only the prefix, with an empty query, is refused along with the other cases.
    if (link.size() > 2048 || link.size() == kAuthorizePrefix.size() || link.find('#') != std::string_view::npos)
        return std::nullopt;
    return std::string(link);
}

// Unlike account_home, this never makes the folder. It must already be a real directory, made by
// customer-home-prepare; a symlink fails because lstat does not follow it.
Result<std::filesystem::path> prepared_customer_home() {
    auto home = VELMO_TRY(customer_home_path());
    struct stat info {};
    if (::lstat(home.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail(ErrorCode("connector_codex_home_unavailable"));
    return home;
}

// One Codex call in a folder of its own inside parent, removed afterwards;
// Codex's state databases and logs go to state.
TurnResult run_plan(const TurnPlan& plan, const std::filesystem::path& parent, const std::filesystem::path& state,
                    Clock::time_point deadline) {
    // A fresh turn- folder for each call, so the schema, instructions and catalog files of one
    // turn never meet another's.
    auto folder = make_unique_folder(parent, "turn-");
    if (!folder) return std::unexpected(SidecarFailure{folder.error(), std::nullopt, std::nullopt});
    TurnRequest request{plan.model, plan.instructions, plan.prompt, plan.output_schema, plan.reasoning_effort,
                        *folder, state, deadline};
    auto result = run_codex_turn(request);
    // A failed removal replaces only a successful answer; a turn that already failed keeps its own
    // failure.
    if (!remove_tree(*folder) && result)
        return std::unexpected(SidecarFailure{ErrorCode("connector_codex_home_unavailable"), std::nullopt, std::nullopt});
    return result;
}

// Any failure, whether a time-out, a signal or a program that did not start, leaves an exit code
// other than 0 and gives an empty string, which is_receipt_token refuses. Trailing newlines,
// carriage returns and spaces are trimmed.
std::string codex_version(const std::filesystem::path& program, const std::filesystem::path& codex_home) {
    CodexCommand command;
    command.arguments = {"--version"};
    command.environment = codex_environment(codex_home);
    command.output_cap = 1024;
    auto outcome = run_codex(program, command, Clock::now() + kVersionLimit);
    if (outcome.exit_code != 0) return {};
    std::string text = outcome.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The text must be non-empty and no longer than max_bytes, and may hold only letters, digits,
// space, '.', '_', ':', '+' and '-'. The exact word "unavailable" is refused.
bool is_receipt_token(const std::string& text, std::size_t max_bytes) {
    if (text.empty() || text.size() > max_bytes || text == "unavailable") return false;
    for (unsigned char c : text) {
        if (!(std::isalnum(c) || c == ' ' || c == '.' || c == '_' || c == ':' || c == '+' || c == '-')) return false;
    }
    return true;
}

}  // namespace

// Only a refused tool action carries filesystem_cleanup_failed, and its value is always false
// here.
std::string failure_report(const SidecarFailure& failure) {
    Json report = Json::object();
    report["error_code"] = failure.code.text();
    if (failure.event_type) report["event_type"] = *failure.event_type;
    if (failure.tool_action_count) report["tool_action_count"] = *failure.tool_action_count;
    if (failure.code == "connector_tool_action_rejected") report["filesystem_cleanup_failed"] = false;
    return write_json_record(report);
}

// Loops over partial writes. A zero or failed write gives false; with SIGPIPE ignored, a closed
// pipe shows up here as a failed write instead of ending the process.
bool write_stdout(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t put = ::write(1, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Returns 1 whether or not the report could be written.
int fail_with(const SidecarFailure& failure) {
    write_stdout(failure_report(failure));
    return 1;
}

int fail_with(const char* code) { return fail_with(SidecarFailure{ErrorCode(code), std::nullopt, std::nullopt}); }

// Writes nothing. It gives 0 only when "login status" starts and exits 0 within 30 s, and 1 in
// every other case, including a missing program or home.
int run_status_mode() {
    auto program = codex_or_nothing();
    auto home = account_home();
    if (!program || !home) return 1;
    CodexCommand command;
    command.arguments = {"login", "status"};
    command.environment = codex_environment(*home);
    command.output_cap = kSmallOutput;
    auto outcome = run_codex(*program, command, Clock::now() + kStatusLimit);
    return outcome.started && !outcome.timed_out && outcome.exit_code == 0 ? 0 : 1;
}

// A missing program, a program that cannot start, a time-out and a non-zero exit each map to their
// own code.
int run_logout_mode() {
    auto program = codex_or_nothing();
    if (!program) return fail_with("connector_official_runtime_unavailable");
    auto home = account_home();
    if (!home) return fail_with("connector_codex_home_unavailable");
    CodexCommand command;
    command.arguments = {"logout"};
    command.environment = codex_environment(*home);
    command.output_cap = kSmallOutput;
    auto outcome = run_codex(*program, command, Clock::now() + kLogoutLimit);
    if (!outcome.started) return fail_with("connector_official_runtime_unavailable");
    if (outcome.timed_out) return fail_with("connector_auth_timeout");
    if (outcome.exit_code != 0) return fail_with("connector_auth_failed");
    return 0;
}

int run_login_mode() {
    // The failure report of this mode is the unterminated tail of the output.
    auto program = codex_or_nothing();
    if (!program) return fail_with("connector_official_runtime_unavailable");
    auto home = account_home();
    if (!home) return fail_with("connector_codex_home_unavailable");
    CodexCommand command;
    command.arguments = {"login"};
    // The desktop shows the link itself; Codex must not open a browser.
    command.environment = codex_environment(*home, {"BROWSER=true"});
    command.merge_standard_error = true;  // Codex prints its link on standard error
    CodexChild child;
    if (!child.start(*program, command)) return fail_with("connector_official_runtime_unavailable");

    // The ten-minute budget starts once the child is running.
    const auto deadline = Clock::now() + kLoginLimit;
    std::string pending;
    std::string input;
    std::size_t total = 0;
    std::set<std::string> sent;
    bool stdin_open = true;
    char chunk[4096];
    // Each pass waits on the child's output and the desktop's input for at most one second or the
    // time left, whichever is shorter, so the deadline is checked at least once a second.
    while (child.output_fd() >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            child.stop(2000ms);
            return fail_with("connector_auth_timeout");
        }
        pollfd fds[2] = {{child.output_fd(), POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        // The desktop's input is handled first in a pass, so a cancel wins even when output
        // arrived at the same time.
        if (fds[1].revents) {
            ssize_t got = ::read(0, chunk, sizeof chunk);
            if (got <= 0) {
                // The desktop is gone: end the sign-in, leave nothing behind.
                child.stop(2000ms);
                return fail_with("connector_auth_failed");
            }
            input.append(chunk, static_cast<std::size_t>(got));
            // Only the last 1,024 bytes are kept, so input that never sends a newline cannot grow
            // the buffer without limit.
            if (input.size() > 1024) input.erase(0, input.size() - 1024);
            std::size_t newline;
            while ((newline = input.find('\n')) != std::string::npos) {
                std::string line = input.substr(0, newline);
                input.erase(0, newline + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // A cancel ends the mode with 0 and no report.
                if (line == "cancel") {
                    child.stop(3000ms);
                    return 0;  // abandoned after a cancel
                }
            }
        }
        if (fds[0].revents) {
            ssize_t got = ::read(child.output_fd(), chunk, sizeof chunk);
            // EINTR restarts the whole pass, which checks the deadline again.
            if (got < 0 && errno == EINTR) continue;
            // End of output or a read error closes the pipe and leaves the loop to collect the
            // exit code.
            if (got <= 0) {
                child.close_output();
                break;
            }
            total += static_cast<std::size_t>(got);
            if (total > kLoginReadCap) {
                child.stop(2000ms);
                return fail_with("connector_auth_failed");
            }
            pending.append(chunk, static_cast<std::size_t>(got));
            std::size_t newline;
            // A trailing piece of output without a newline is never searched for a link.
            while ((newline = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                auto link = find_authorization_link(line);
                // A link already sent is skipped, and once four have been sent any new ones are
                // dropped.
                if (!link || sent.count(*link) || sent.size() >= kLoginLinksMax) continue;
                sent.insert(*link);
                Json message = Json::object();
                message["authorization_url"] = *link;
                // Each link goes out as its own JSON line as soon as it is found. A failed write
                // stops the child and exits 1 with no report.
                if (!write_stdout(write_json_record(message) + "\n")) {
                    child.stop(2000ms);
                    return 1;
                }
            }
        }
    }
    // Once the output has closed, the child has ten more seconds to exit. Not exiting, or ending
    // by a signal, is a failed sign-in.
    auto code = child.wait_until(Clock::now() + 10s);
    if (!code) {
        child.stop(2000ms);
        return fail_with("connector_auth_failed");
    }
    return *code == 0 ? 0 : fail_with("connector_auth_failed");
}

int run_home_mode(bool prepare) {
    auto home = customer_home_path();
    if (!home) return fail_with("connector_codex_home_unavailable");
    // Both modes start from nothing: a home left by an earlier customer or a
    // crash never reaches the next one.
    if (!remove_tree(*home)) return fail_with("connector_codex_home_unavailable");
    // Prepare then makes the root, the home and its state folder, each 0700; clearing stops after
    // the removal.
    if (prepare) {
        auto root = sidecar_root();
        if (!root || !make_private_folder(*root) || !make_private_folder(*home) ||
            !make_private_folder(*home / "state"))
            return fail_with("connector_codex_home_unavailable");
    }
    // Both modes report the same ready line.
    return write_stdout("{\"status\":\"ready\"}\n") ? 0 : 1;
}

int run_invocation_mode() {
    auto text = read_all_stdin(kInvocationCap);
    // Input over 4 MiB and input that cannot be read both report task_too_large.
    if (!text) return fail_with("connector_task_too_large");
    auto invocation = read_json(*text);
    if (!invocation) return fail_with("connector_task_contract_invalid");
    std::uint64_t max_output_tokens = 0;
    // plan_from_invocation also fills max_output_tokens, which is checked against the answer
    // below.
    auto plan = plan_from_invocation(*invocation, max_output_tokens);
    if (!plan) return fail_with(SidecarFailure{plan.error(), std::nullopt, std::nullopt});
    auto root = sidecar_root();
    if (!root) return fail_with("connector_codex_home_unavailable");
    auto folder = RunFolder::start(*root, "run-");
    if (!folder) return fail_with("connector_codex_home_unavailable");
    // Codex's state goes inside the run folder, so removing that folder takes its databases and
    // logs along.
    auto answer = run_plan(*plan, folder->path(), folder->path() / "state", seconds_from_now(plan->timeout_seconds));
    // The folder is removed before the answer is judged, so a failed turn leaves nothing behind.
    // The turn's own failure outranks a failed removal.
    bool cleaned = static_cast<bool>(folder->remove());
    if (!answer) return fail_with(answer.error());
    if (!cleaned) return fail_with("connector_codex_home_unavailable");
    // Hard caps, whatever the invocation asked: 1,000,000 input tokens and 100,000 output tokens.
    if (!answer->value.is_object() || answer->input_tokens > 1'000'000 || answer->output_tokens > 100'000)
        return fail_with("connector_sidecar_response_invalid");
    if (answer->output_tokens > max_output_tokens) return fail_with("connector_output_token_limit_exceeded");
    Json reply = invocation_reply(*answer);
    std::string out = write_json_record(reply);
    // The reply is measured once written out; over 2 MiB it is replaced by a failure.
    if (out.size() > kRunReplyCap) return fail_with("connector_response_too_large");
    return write_stdout(out) ? 0 : 1;
}

int run_capability_mode(const std::string& model) {
    // The model name must be 1 to 200 bytes; any other is refused before Codex is started.
    if (model.empty() || model.size() > 200) return fail_with("connector_model_not_reviewed");
    auto program = codex_or_nothing();
    if (!program) return fail_with("connector_official_runtime_unavailable");
    auto home = account_home();
    if (!home) return fail_with("connector_codex_home_unavailable");
    std::string version = codex_version(*program, *home);
    // The version goes into the receipt, so a version that cannot be read fails the check.
    if (!is_receipt_token(version, 80)) return fail_with("connector_official_runtime_unavailable");
    auto root = sidecar_root();
    if (!root) return fail_with("connector_codex_home_unavailable");

    // The proof is one real call to the requested model with a fixed answer
    // shape; the contract hash pins exactly what was asked.
    TurnPlan plan;
    plan.model = model;
    plan.instructions = "Answer with the JSON object {\"ok\": true} and nothing else.";
    plan.prompt = "Confirm that you can answer.";
    plan.output_schema = read_json(R"({"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"],"additionalProperties":false})").value();
    // With sorted keys, the hash depends only on the values of these four members and not on the
    // order they are set in.
    Json contract = Json::object();
    contract["instructions"] = plan.instructions;
    contract["model"] = plan.model;
    contract["output_schema"] = plan.output_schema;
    contract["prompt"] = plan.prompt;
    const std::string contract_sha256 = sha256_hex(write_json_sorted(contract));

    // The start time is taken before the run folder is made, so the receipt's span includes the
    // sweep of earlier runs' leftovers.
    const std::uint64_t started = unix_ms();
    auto folder = RunFolder::start(*root, "capability-");
    if (!folder) return fail_with("connector_codex_home_unavailable");
    // The call gets a fixed 120 s counted from here, not from the start of the mode.
    auto answer = run_plan(plan, folder->path(), folder->path() / "state", Clock::now() + kCapabilityLimit);
    bool cleaned = static_cast<bool>(folder->remove());
    if (!answer) return fail_with(answer.error());
    if (!cleaned) return fail_with("connector_codex_home_unavailable");
    // Only exactly {"ok":true} passes; {"ok":false} fits the schema but fails here.
    if (answer->value != Json::parse(R"({"ok":true})")) return fail_with("connector_capability_post_validation_failed");
    // 2^53 − 1, the largest integer a double holds exactly; larger counts are refused.
    constexpr std::uint64_t kMaxSafe = 9'007'199'254'740'991ULL;
    if (answer->input_tokens > kMaxSafe || answer->output_tokens > kMaxSafe)
        return fail_with("connector_sidecar_response_invalid");
    const std::uint64_t completed = unix_ms();

    Json receipt = capability_receipt(model, *answer, version, started, completed, contract_sha256);
    return write_stdout(write_json_record(receipt) + "\n") ? 0 : 1;
}

int run_runtime_mode(bool advisor) {
    (void)advisor;  // both kinds run their turns alike; the desktop binds the kind
    // A missing home does not end the session. Each turn request then gets the home's error, while
    // close still works.
    auto home = prepared_customer_home();
    // Prepared invocation ids are kept for the whole session, so one prepare allows any number of
    // exchanges.
    std::set<std::string> prepared;
    std::string buffer;
    char chunk[16384];
    bool eof = false;
    for (;;) {
        std::size_t newline;
        // Reads until a newline or the end of input. A buffer over the cap with still no newline
        // ends the session as invalid.
        while ((newline = buffer.find('\n')) == std::string::npos && !eof) {
            if (buffer.size() > kControlLineCap) return fail_with("connector_codex_control_invalid");
            ssize_t got = ::read(0, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                eof = true;
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        if (newline == std::string::npos) {
            // End of input: the session is over. A cut line is a broken request.
            return buffer.empty() ? 0 : fail_with("connector_codex_control_invalid");
        }
        // A newline can arrive in a chunk that already takes the line past the cap; such a line is
        // refused too.
        if (newline > kControlLineCap) return fail_with("connector_codex_control_invalid");
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);

        auto request = read_json(line);
        // The id must be an unsigned integer no greater than 2^53 − 1. Any other shape ends the
        // whole session with a bare failure report rather than a reply tagged with an id.
        if (!request || !request->is_object() || !request->contains("id") || !(*request)["id"].is_number_unsigned() ||
            (*request)["id"].get<std::uint64_t>() > 9'007'199'254'740'991ULL)
            return fail_with("connector_codex_control_invalid");
        const std::uint64_t id = (*request)["id"].get<std::uint64_t>();
        // Every reply is one JSON line that carries the request's id.
        auto answer_error = [&](const ErrorCode& code) {
            Json reply = Json::object();
            reply["id"] = id;
            reply["error_code"] = code.text();
            return write_stdout(write_json_record(reply) + "\n");
        };
        auto answer_result = [&](const Json& result) {
            Json reply = Json::object();
            reply["id"] = id;
            reply["result"] = result;
            return write_stdout(write_json_record(reply) + "\n");
        };
        const Json& method = (*request)["method"];
        const bool has_turn = request->contains("turn");
        bool written = true;
        // close must hold exactly its id and method; it answers with a null result and ends the
        // session with 0.
        if (method == "close" && !has_turn && request->size() == 2) {
            return answer_result(nullptr) ? 0 : 1;
        } else if ((method == "prepare" || method == "exchange") && has_turn && request->size() == 3) {
            const Json& turn = (*request)["turn"];
            auto plan = plan_from_turn(turn);
            const bool id_ok = turn.is_object() && turn.contains("invocation_id") && turn["invocation_id"].is_string();
            if (!home) {
                written = answer_error(home.error());
            } else if (!id_ok) {
                written = answer_error(error_connector_codex_control_invalid());
            } else if (!plan) {
                written = answer_error(plan.error());
            } else if (method == "prepare") {
                prepared.insert(turn["invocation_id"].get<std::string>());
                written = answer_result(nullptr);
            } else if (!prepared.count(turn["invocation_id"].get<std::string>())) {
                written = answer_error(error_connector_codex_invocation_not_prepared());
            } else {
                // The deadline is five seconds beyond the turn's own timeout.
                auto answer = run_plan(*plan, *home, *home / "state", seconds_from_now(plan->timeout_seconds + 5.0));
                if (!answer) {
                    // Only the code goes back; the event type and action count of a refused action
                    // are dropped here.
                    written = answer_error(answer.error().code);
                } else {
                    Json reply = exchange_reply(*answer);
                    // The content is measured as sorted JSON and refused when it is over 2 MiB.
                    if (write_json_sorted(reply["content"]).size() > kContentCap) {
                        written = answer_error(error_connector_response_too_large());
                    } else {
                        written = answer_result(reply);
                    }
                }
            }
        } else {
            written = answer_error(error_connector_codex_control_invalid());
        }
        // A reply that cannot be written ends the session with 1.
        if (!written) return 1;
    }
}

}  // namespace velmo::sidecar

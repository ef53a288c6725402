#pragma once
// Starting the sidecar program and waiting for its one-shot runs.
//
// The sidecar, "velmo-codex-sidecar", lives beside the program's executable.
// Each run starts it with one mode word (SidecarVerb), an environment of the
// allowed variables only, and the streams the mode table fixes; the run
// cannot outlive its caller (platform::ChildProcess kills the sidecar's whole
// process group and collects it when dropped).
//
// For a one-shot mode, call run_sidecar_once: it makes the mode's pre-check,
// locates, starts, feeds the input (bounded by the run's own deadline, so a
// sidecar that does not read cannot hold the caller) and waits under the
// mode's limits. Callers that must act between the start and the wait (to
// record the process id) use start_sidecar, write_sidecar_input and
// wait_sidecar_child themselves.
//
// Every time limit comes from sidecar_time_limits(); tests shorten them with
// set_sidecar_time_limits_for_tests. Nothing in the environment changes them.

#include "common/error_code.h"
#include "common/json_value.h"
#include "platform/child_process.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::codex {

using SidecarDuration = std::chrono::nanoseconds;

// --- limits -----------------------------------------------------------------

struct SidecarTimeLimits {
    SidecarDuration status = std::chrono::seconds(40);
    SidecarDuration login = std::chrono::seconds(615);
    SidecarDuration login_exit = std::chrono::seconds(15);  // after the cancel line, and after end of output
    SidecarDuration logout = std::chrono::seconds(45);
    SidecarDuration run_margin = std::chrono::seconds(5);   // added to the invocation's timeoutSeconds
    SidecarDuration capability = std::chrono::seconds(150);
    SidecarDuration customer_home = std::chrono::seconds(40);
    SidecarDuration prepare = std::chrono::seconds(180);
    SidecarDuration exchange_margin = std::chrono::seconds(15);  // added to the turn's timeout_seconds
    SidecarDuration close = std::chrono::seconds(75);
};

// The limits in force (the shipped values unless a test replaced them).
SidecarTimeLimits sidecar_time_limits();
// Test seams: shorter limits, and the folder taken as the executable's own
// (so a test can place its sidecar double in a scratch folder). Passing
// nullopt restores the shipped behaviour.
void set_sidecar_time_limits_for_tests(std::optional<SidecarTimeLimits> limits);
void set_sidecar_folder_for_tests(std::optional<std::filesystem::path> folder);

// The limits of one wait_sidecar_child call.
struct SidecarRunLimits {
    SidecarDuration time_limit;
    ErrorCode timeout_code;
    std::uint64_t stdout_cap;
};

// --- the modes ----------------------------------------------------------------

enum class SidecarVerb {
    status,
    login,
    logout,
    run,
    capability,
    customer_home_prepare,
    customer_home_clear,
    customer_runtime,
    advisor_runtime,
};

inline constexpr std::uint64_t kSidecarControlReplyCap = 4'194'304;
inline constexpr std::uint64_t kSidecarCloseDrainCap = 8'388'608;

struct SidecarMode {
    SidecarVerb verb;
    std::string_view word;              // argv[1]
    platform::ChildStream standard_input;
    platform::ChildStream standard_output;  // standard error is always the null device
    std::uint64_t stdout_cap;           // 0: output never read
    std::string_view timeout_code;
    std::string_view start_failure_code;
    bool pre_check;                     // check_codex_runtime_idle before locating
};

// The row of a mode.
const SidecarMode& sidecar_mode(SidecarVerb verb);

// The time limit, time-out code and cap of a waited one-shot mode. For "run"
// the limit is extra (the invocation's timeoutSeconds) plus the margin; for
// the other modes extra is ignored. The runtime modes have no one-shot limits.
SidecarRunLimits sidecar_run_limits(SidecarVerb verb, SidecarDuration extra = SidecarDuration::zero());

// --- launch -------------------------------------------------------------------

inline constexpr std::string_view kSidecarFileName = "velmo-codex-sidecar";

// The names copied from the program's environment, in this order.
inline constexpr std::string_view kSidecarEnvironmentNames[] = {
    "PATH", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
    "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR", "LANG", "USER",
};

// "velmo-codex-sidecar" in the executable's folder, when that exists and is
// a regular file (links followed). Looked up again on every call.
// "connector_official_runtime_unavailable" otherwise.
Result<std::filesystem::path> locate_sidecar_executable();
// The same, beside a given executable path (the lookup's rule on its own).
Result<std::filesystem::path> locate_sidecar_beside(const std::filesystem::path& executable);

// A command for the sidecar at path: no arguments yet, all streams null, and
// the allowed variables that are set and valid UTF-8. Never fails.
platform::ChildCommand build_sidecar_command(const std::filesystem::path& path);

// Locates the sidecar, builds its command with the mode word (and any extra
// words) and the mode's streams, and starts it. Failures: the lookup's code,
// or the mode's start-failure code. Makes no pre-check. The started sidecar
// is collected as soon as it has ended, even while its handle is still held.
Result<platform::ChildProcess> start_sidecar(SidecarVerb verb, const std::vector<std::string>& extra_words = {});

// The captured output and exit code of a finished one-shot run. The exit
// code is 0-255, or 128 + N for a sidecar ended by signal N.
struct SidecarRunOutput {
    std::string output;
    int exit_code = 0;
};

// Writes all of input to the child's standard input and closes it, before
// deadline. "connector_sidecar_failed" when the child has no input pipe or a
// write fails; the timeout code when the deadline passes first.
asio::awaitable<Status> write_sidecar_input(platform::ChildProcess& child, std::string_view input,
                                            std::chrono::steady_clock::time_point deadline, ErrorCode timeout_code);

// Waits for the exit while reading the standard output up to the cap, both
// under one deadline counted from the call. Outcomes in this order: the
// timeout code, "connector_sidecar_failed" for a failed exit wait, the output
// code ("connector_response_too_large", "connector_sidecar_failed"), else the
// output and exit code. The child is released (killed with its group and
// collected) on return in every case.
asio::awaitable<Result<SidecarRunOutput>> wait_sidecar_child(platform::ChildProcess child, SidecarRunLimits limits);

// As wait_sidecar_child, with an absolute deadline.
asio::awaitable<Result<SidecarRunOutput>> wait_sidecar_child_until(platform::ChildProcess child,
                                                                   SidecarRunLimits limits,
                                                                   std::chrono::steady_clock::time_point deadline);

// Waits for the exit alone, until the deadline; empty when the deadline
// passed or the wait failed. Leaves the child running and uncollected.
asio::awaitable<std::optional<int>> wait_sidecar_exit(platform::ChildProcess& child,
                                                      std::chrono::steady_clock::time_point deadline);

// One whole one-shot run of a mode with an output pipe: the pre-check when the
// mode has one, start, the input when given (then end of input), and the wait
// under limits. The input write and the wait share one deadline.
asio::awaitable<Result<SidecarRunOutput>> run_sidecar_once(SidecarVerb verb, std::vector<std::string> extra_words,
                                                           std::optional<std::string> input, SidecarRunLimits limits);

// --- failure reports ----------------------------------------------------------

struct SidecarFailure {
    std::string error_code;
    std::optional<std::string> event_type;
    std::optional<std::uint64_t> tool_action_count;
    std::optional<bool> filesystem_cleanup_failed;
};

// One failure report: an object of the four members (error_code required,
// no other or repeated member) or an array of exactly the four values, with
// JSON white space around it only. Empty when the bytes are anything else.
std::optional<SidecarFailure> parse_sidecar_failure(std::string_view bytes);

// The code of a failed run: the report's error_code when it has 10 to 120
// bytes, begins "connector_" and holds only a-z, 0-9 and "_"; otherwise
// "connector_sidecar_failed".
ErrorCode sidecar_failure_error(std::string_view output);

// True for "connector_" followed by a-z, 0-9 and "_" only, with a length in
// [min_length, max_length]. Shared by the failure report and the control reply.
bool is_sidecar_error_code(std::string_view code, std::size_t min_length, std::size_t max_length) noexcept;

}  // namespace velmo::codex

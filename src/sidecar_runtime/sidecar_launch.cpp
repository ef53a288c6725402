/*
 * Starts sidecar processes and drives them to a result. A verb picks a row of the mode table,
 * which supplies its command word, stream wiring, output cap and error codes, while time limits
 * come from defaults or a test override. start_sidecar finds the executable beside the running
 * program, passes on selected environment variables and hands an exit watch to a detached
 * collector. run_sidecar_once chains the optional idle pre-check, the start, the input write and
 * the joint exit-and-output wait under one deadline, and parse_sidecar_failure turns a JSON
 * failure report into an error code.
 */
#include "sidecar_runtime/sidecar_launch.h"

#include "sidecar_runtime/codex_runtime_state.h"
#include "sidecar_runtime/sidecar_waits.h"
#include "common/async_runtime.h"
#include "common/json_reader.h"
#include "common/utf8_check.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace velmo::codex {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Size of each read from the output pipe; the output cap is checked against every chunk before it
// is appended.
constexpr std::size_t kReadChunk = 16'384;
// The buffer reserves the smaller of this and the mode's cap, so a small cap reserves only the cap
// and a larger output grows the buffer as it arrives.
constexpr std::size_t kInitialBuffer = 65'536;
// How long the collector waits before looking again at a sidecar that ended while others of its
// process group still run.
constexpr auto kGroupLeftOverPause = std::chrono::milliseconds(250);

// Test overrides for the time limits and the sidecar folder, read under the mutex by each lookup;
// an empty optional means the built-in default.
struct Overrides {
    std::mutex mutex;
    std::optional<SidecarTimeLimits> limits;
    std::optional<std::filesystem::path> folder;
};

Overrides& overrides() {
    static auto* instance = new Overrides;  // never destroyed: tasks may run at exit
    return *instance;
}

using platform::ChildStream;

// One row per verb; sidecar_mode searches it linearly, and its fields feed start_sidecar and
// sidecar_run_limits.
constexpr SidecarMode kModes[] = {
    {SidecarVerb::status, "status", ChildStream::null, ChildStream::null, 0,
     "connector_official_runtime_unavailable", "connector_official_runtime_unavailable", true},
    {SidecarVerb::login, "login", ChildStream::pipe, ChildStream::pipe, 65'536,
     "connector_auth_timeout", "connector_official_runtime_unavailable", true},
    {SidecarVerb::logout, "logout", ChildStream::null, ChildStream::pipe, 65'536,
     "connector_auth_timeout", "connector_official_runtime_unavailable", true},
    {SidecarVerb::run, "run", ChildStream::pipe, ChildStream::pipe, 2'097'152,
     "connector_sidecar_timeout", "connector_official_runtime_unavailable", true},
    {SidecarVerb::capability, "capability", ChildStream::null, ChildStream::pipe, 65'536,
     "connector_sidecar_timeout", "connector_official_runtime_unavailable", true},
    {SidecarVerb::customer_home_prepare, "customer-home-prepare", ChildStream::null, ChildStream::pipe, 4'096,
     "connector_codex_runtime_cleanup_timeout", "connector_sidecar_failed", false},
    {SidecarVerb::customer_home_clear, "customer-home-clear", ChildStream::null, ChildStream::pipe, 4'096,
     "connector_codex_runtime_cleanup_timeout", "connector_sidecar_failed", false},
    {SidecarVerb::customer_runtime, "customer-runtime", ChildStream::pipe, ChildStream::pipe,
     kSidecarControlReplyCap, "connector_codex_control_timeout", "connector_official_runtime_unavailable", false},
    {SidecarVerb::advisor_runtime, "advisor-runtime", ChildStream::pipe, ChildStream::pipe,
     kSidecarControlReplyCap, "connector_codex_control_timeout", "connector_official_runtime_unavailable", false},
};

// Only the run verb depends on the caller: its limit is the extra time plus the configured margin.
// The two home verbs share one limit, and both runtime verbs use the prepare limit.
SidecarDuration one_shot_limit(SidecarVerb verb, const SidecarTimeLimits& limits, SidecarDuration extra) {
    switch (verb) {
        case SidecarVerb::status: return limits.status;
        case SidecarVerb::login: return limits.login;
        case SidecarVerb::logout: return limits.logout;
        case SidecarVerb::run: return extra + limits.run_margin;
        case SidecarVerb::capability: return limits.capability;
        case SidecarVerb::customer_home_prepare:
        case SidecarVerb::customer_home_clear: return limits.customer_home;
        case SidecarVerb::customer_runtime:
        case SidecarVerb::advisor_runtime: return limits.prepare;
    }
    return limits.status;
}

// Collects a started sidecar as soon as it has ended, whoever still holds
// it: a session keeps its sidecar's handle after closing its input until the
// runtime is shut down, and the ended sidecar must not stay a zombie all that
// time. When it left others of its process group running, it is looked at
// again shortly, as collecting it before they are gone would free the group's
// id while the owner may still have to end them. Runs on the program's run
// time, which lives as long as the process, so the watch can outlive the task
// that started the sidecar.
asio::awaitable<void> collect_when_ended(UniqueFd watch_parameter, platform::ChildExitCollector collector_parameter) {
    // Owned by locals: g++ 12 does not reliably destroy by-value coroutine
    // parameters.
    UniqueFd watch_fd = std::move(watch_parameter);
    const platform::ChildExitCollector collector = std::move(collector_parameter);
    const auto executor = co_await asio::this_coro::executor;
    // The stream descriptor takes over the watch descriptor and closes it when the coroutine ends.
    asio::posix::stream_descriptor watch(executor, watch_fd.release());
    asio::steady_timer pause(executor);
    for (;;) {
        // Each pass asks the collector once: a running child waits for the watch to turn readable,
        // a left-over group waits one pause, and only a collected child ends the loop.
        switch (collector.collect_if_ended()) {
            case platform::ChildExit::collected:
                co_return;
            case platform::ChildExit::running: {
                auto [error] = co_await watch.async_wait(asio::posix::descriptor_base::wait_read, as_tuple_awaitable);
                if (error) co_return;  // the owner still collects it when it lets go
                break;
            }
            case platform::ChildExit::group_left_over: {
                pause.expires_after(kGroupLeftOverPause);
                co_await pause.async_wait(as_tuple_awaitable);
                break;
            }
        }
    }
}

void watch_for_exit(const platform::ChildProcess& child) {
    UniqueFd watch = child.open_exit_watch();
    if (!watch) return;  // the owner collects it when it lets go
    // The collector runs detached, so it keeps going after the starting task has dropped its
    // handle.
    spawn_detached(collect_when_ended(std::move(watch), child.exit_collector()));
}

Clock::time_point deadline_after(SidecarDuration limit) {
    const auto now = Clock::now();
    // An instant past the clock's range means no deadline at all.
    if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(limit);
}

}  // namespace

SidecarTimeLimits sidecar_time_limits() {
    std::lock_guard lock(overrides().mutex);
    return overrides().limits.value_or(SidecarTimeLimits{});
}

void set_sidecar_time_limits_for_tests(std::optional<SidecarTimeLimits> limits) {
    std::lock_guard lock(overrides().mutex);
    overrides().limits = std::move(limits);
}

void set_sidecar_folder_for_tests(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(overrides().mutex);
    overrides().folder = std::move(folder);
}

const SidecarMode& sidecar_mode(SidecarVerb verb) {
    for (const auto& mode : kModes) {
        if (mode.verb == verb) return mode;
    }
    return kModes[0];
}

SidecarRunLimits sidecar_run_limits(SidecarVerb verb, SidecarDuration extra) {
    const SidecarMode& mode = sidecar_mode(verb);
    // The time limits are read once per call, so a test override set afterwards affects only later
    // calls.
    return SidecarRunLimits{one_shot_limit(verb, sidecar_time_limits(), extra), ErrorCode(std::string(mode.timeout_code)),
                            mode.stdout_cap};
}

// Accepts only codes within the length bounds that start with connector_ and use lowercase ASCII
// letters, digits and underscores; with bounds 10 to 120, connector_x9 passes while Connector_x9
// or connector-x9 fails.
bool is_sidecar_error_code(std::string_view code, std::size_t min_length, std::size_t max_length) noexcept {
    if (code.size() < min_length || code.size() > max_length) return false;
    if (!code.starts_with("connector_")) return false;
    return std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// --- launch -------------------------------------------------------------------

Result<std::filesystem::path> locate_sidecar_beside(const std::filesystem::path& executable) {
    const std::filesystem::path folder = executable.parent_path();
    // A bare file name has an empty parent, which leaves no folder to look in.
    if (folder.empty()) return fail(error_connector_official_runtime_unavailable());
    const std::filesystem::path candidate = folder / std::string(kSidecarFileName);
    struct stat info {};
    // stat follows links: a link to a regular file counts, a folder does not.
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail(error_connector_official_runtime_unavailable());
    }
    return candidate;
}

Result<std::filesystem::path> locate_sidecar_executable() {
    std::optional<std::filesystem::path> folder;
    {
        std::lock_guard lock(overrides().mutex);
        folder = overrides().folder;
    }
    // locate_sidecar_beside searches the parent of the path it gets, so appending a file name
    // makes it look in the overriding folder itself.
    if (folder) return locate_sidecar_beside(*folder / "program");
    std::error_code error;
    // On Linux /proc/self/exe links to the running executable; a failed or empty read leaves the
    // runtime unavailable.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return fail(error_connector_official_runtime_unavailable());
    return locate_sidecar_beside(executable);
}

platform::ChildCommand build_sidecar_command(const std::filesystem::path& path) {
    platform::ChildCommand command;
    command.program = path;
    for (std::string_view name : kSidecarEnvironmentNames) {
        const char* value = std::getenv(std::string(name).c_str());
        // Only the listed variables are passed on; one whose value is not valid UTF-8 is left out
        // instead of failing the launch.
        if (value == nullptr || !is_valid_utf8(std::string_view(value))) continue;
        command.environment.push_back(std::string(name) + "=" + value);
    }
    return command;
}

Result<platform::ChildProcess> start_sidecar(SidecarVerb verb, const std::vector<std::string>& extra_words) {
    const SidecarMode& mode = sidecar_mode(verb);
    const std::filesystem::path path = VELMO_TRY(locate_sidecar_executable());
    platform::ChildCommand command = build_sidecar_command(path);
    // The mode's word comes first, followed by the caller's extra words in their order.
    command.arguments.push_back(std::string(mode.word));
    command.arguments.insert(command.arguments.end(), extra_words.begin(), extra_words.end());
    command.standard_input = mode.standard_input;
    command.standard_output = mode.standard_output;
    command.standard_error = ChildStream::null;
    auto child = platform::ChildProcess::start(command);
    // A failed start reports the mode's own start-failure code.
    if (!child) return fail(ErrorCode(std::string(mode.start_failure_code)));
    // The watch is set up before the child is returned, so even a child that ends at once gets
    // collected.
    watch_for_exit(*child);
    return std::move(*child);
}

asio::awaitable<Status> write_sidecar_input(platform::ChildProcess& child, std::string_view input,
                                            Clock::time_point deadline, ErrorCode timeout_code) {
    UniqueFd in = child.take_stdin();
    // A child started without an input pipe yields no descriptor and fails here.
    if (!in) co_return fail(error_connector_sidecar_failed());
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, in.release());
    auto write_all = [&]() -> asio::awaitable<Status> {
        auto [error, written] = co_await asio::async_write(pipe, asio::buffer(input.data(), input.size()),
                                                           as_tuple_awaitable);
        if (error || written != input.size()) co_return fail(error_connector_sidecar_failed());
        co_return Status{};
    };
    // The write races the deadline and the loser is cancelled; index 1 means the deadline came
    // first.
    auto outcome = co_await (write_all() || sleep_until(deadline));
    // Closing the pipe is the sidecar's end of input, on every path.
    pipe.close();
    if (outcome.index() == 1) co_return fail(std::move(timeout_code));
    co_return std::get<0>(std::move(outcome));
}

asio::awaitable<std::optional<int>> wait_sidecar_exit(platform::ChildProcess& child, Clock::time_point deadline) {
    // No timeout code here: a missed deadline yields an empty result and the child stays with its
    // caller.
    auto outcome = co_await (exit_of(child) || sleep_until(deadline));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::get<0>(outcome);
}

asio::awaitable<Result<SidecarRunOutput>> wait_sidecar_child_until(platform::ChildProcess child_parameter,
                                                                   SidecarRunLimits limits,
                                                                   Clock::time_point deadline) {
    // Owned by a local: g++ 12 does not reliably destroy by-value coroutine
    // parameters, and the release must kill and collect the child.
    platform::ChildProcess child = std::move(child_parameter);
    UniqueFd out = child.take_stdout();
    if (!out) co_return fail(error_connector_sidecar_failed());
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, out.release());

    std::string buffer;
    buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limits.stdout_cap, kInitialBuffer)));
    auto read_output = [&]() -> asio::awaitable<Status> {
        std::vector<char> chunk(kReadChunk);
        Status verdict;
        for (;;) {
            auto [error, count] = co_await pipe.async_read_some(asio::buffer(chunk), as_tuple_awaitable);
            if (error == asio::error::eof) break;
            if (error) {
                verdict = fail(error_connector_sidecar_failed());
                break;
            }
            // The cap is checked before appending, so the buffer never exceeds it; with a cap of
            // 4'096 and 4'000 bytes read, a 200-byte chunk fails even if it is the last.
            if (buffer.size() + count > limits.stdout_cap) {
                verdict = fail(error_connector_response_too_large());
                break;
            }
            buffer.append(chunk.data(), count);
        }
        // Closed on every exit from the loop, including errors and an exceeded cap.
        pipe.close();
        co_return verdict;
    };
    auto both = [&]() -> asio::awaitable<std::tuple<std::optional<int>, Status>> {
        // Waits for both the exit and the end of output, in either order, so a child that closes
        // its output early still has its exit awaited.
        co_return co_await (exit_of(child) && read_output());
    };
    // The pair races the deadline; on timeout both are cancelled and the mode's timeout code is
    // returned.
    auto outcome = co_await (both() || sleep_until(deadline));
    if (outcome.index() == 1) co_return fail(std::move(limits.timeout_code));
    auto [exit_code, output_status] = std::get<0>(std::move(outcome));
    // A missing exit code counts as failure even when all output was read.
    if (!exit_code) co_return fail(error_connector_sidecar_failed());
    // An output error wins over the exit code, so an oversized reply reports the too-large error
    // whatever the child returned.
    if (!output_status) co_return fail(std::move(output_status).error());
    co_return SidecarRunOutput{std::move(buffer), *exit_code};
    // child is dropped here: its group is killed and it is collected.
}

asio::awaitable<Result<SidecarRunOutput>> wait_sidecar_child(platform::ChildProcess child, SidecarRunLimits limits) {
    // The deadline starts when waiting begins, not when the child was started.
    const auto deadline = deadline_after(limits.time_limit);
    co_return co_await wait_sidecar_child_until(std::move(child), std::move(limits), deadline);
}

asio::awaitable<Result<SidecarRunOutput>> run_sidecar_once(SidecarVerb verb, std::vector<std::string> extra_words,
                                                           std::optional<std::string> input, SidecarRunLimits limits) {
    // Verbs with the pre-check refuse to start while a runtime session is live or clean-up is
    // unconfirmed.
    if (sidecar_mode(verb).pre_check) {
        Status idle = co_await check_codex_runtime_idle(asio::use_awaitable);
        if (!idle) co_return fail(std::move(idle).error());
    }
    auto started = start_sidecar(verb, extra_words);
    if (!started) co_return fail(std::move(started).error());
    platform::ChildProcess child = std::move(*started);
    // One deadline covers the input write and the wait, so a slow write shortens the time left for
    // the run.
    const auto deadline = deadline_after(limits.time_limit);
    if (input) {
        Status written = co_await write_sidecar_input(child, *input, deadline, limits.timeout_code);
        if (!written) co_return fail(std::move(written).error());
    }
    co_return co_await wait_sidecar_child_until(std::move(child), std::move(limits), deadline);
}

// --- failure reports ----------------------------------------------------------

std::optional<SidecarFailure> parse_sidecar_failure(std::string_view bytes) {
    auto value = read_json(bytes);
    if (!value) return std::nullopt;
    SidecarFailure failure;
    bool have_code = false;
    // Reads one member's value into the report; false when its type is wrong.
    auto take = [&](std::string_view name, const Json& member) -> bool {
        // error_code must be a string and may not be null; it is the one member a report needs.
        if (name == "error_code") {
            if (!member.is_string()) return false;
            failure.error_code = member.get<std::string>();
            have_code = true;
            return true;
        }
        if (member.is_null()) return true;  // an optional member given as null reads as absent
        if (name == "event_type") {
            if (!member.is_string()) return false;
            failure.event_type = member.get<std::string>();
        } else if (name == "tool_action_count") {
            // json_plain_unsigned decides which numbers count; anything it refuses invalidates the
            // whole report.
            auto count = json_plain_unsigned(member);
            if (!count) return false;
            failure.tool_action_count = *count;
        } else if (name == "filesystem_cleanup_failed") {
            if (!member.is_boolean()) return false;
            failure.filesystem_cleanup_failed = member.get<bool>();
        } else {
            return false;
        }
        return true;
    };
    // The order here is also the element order of the four-element array form.
    static constexpr std::string_view kNames[] = {"error_code", "event_type", "tool_action_count",
                                                  "filesystem_cleanup_failed"};
    if (value->is_object()) {
        // The reader refuses repeated names, so each member is seen once.
        for (const auto& [name, member] : value->items()) {
            // An unknown member rejects the whole report instead of being skipped.
            if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) return std::nullopt;
            if (!take(name, member)) return std::nullopt;
        }
    } else if (value->is_array()) {
        // The array form needs exactly four elements in kNames order; for example ["connector_x",
        // null, null, null] reads as a report carrying only its code.
        if (value->size() != 4) return std::nullopt;
        for (std::size_t i = 0; i < 4; ++i) {
            if (!take(kNames[i], (*value)[i])) return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // An object without error_code, such as {} or {"event_type":"x"}, is not a report.
    if (!have_code) return std::nullopt;
    return failure;
}

ErrorCode sidecar_failure_error(std::string_view output) {
    auto failure = parse_sidecar_failure(output);
    // No report, or a code failing the shape check, becomes the generic sidecar failure; a valid
    // code of 10 to 120 characters passes through as given.
    if (!failure || !is_sidecar_error_code(failure->error_code, 10, 120)) return error_connector_sidecar_failed();
    return ErrorCode(std::move(failure->error_code));
}

}  // namespace velmo::codex

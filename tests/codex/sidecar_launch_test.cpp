// One-shot sidecar runs against the sidecar double: lookup, command line and
// environment, the mode table's limits and caps, failure reports, and that no
// process of a run outlives it.

#include "sidecar_runtime/codex_runtime_state.h"
#include "sidecar_runtime/sidecar_launch.h"
#include "sidecar_test_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace velmo::codex {
namespace {

using namespace std::chrono_literals;
using velmo::codex::testing::run_task;
using velmo::codex::testing::SidecarScratch;
using nlohmann::json;

// Builds one run the way a caller would. Only the capability mode gets an extra word after the
// mode word. The limits come from the mode table, stretched by `extra`, so each test exercises the
// same limit lookup as real runs.
asio::awaitable<Result<SidecarRunOutput>> run_mode(SidecarVerb verb, std::optional<std::string> input = std::nullopt,
                                                   SidecarDuration extra = SidecarDuration::zero()) {
    std::vector<std::string> words;
    if (verb == SidecarVerb::capability) words.push_back("gpt-test-model");
    co_return co_await run_sidecar_once(verb, words, std::move(input), sidecar_run_limits(verb, extra));
}

// Folds a result into one string, "ok" or the error's code text, so that one EXPECT_EQ compares
// success and failure cases alike.
std::string code_of(const Result<SidecarRunOutput>& result) { return result ? "ok" : result.error().text(); }

// Each case puts something different, or nothing, at the sidecar path and then tries a logout or
// home run. Only a regular file reached through links may be started, and a run that is refused
// leaves no start record.
TEST(SidecarLookup, OnlyARegularFileBesideTheProgramIsStarted) {
    struct Case {
        const char* name;
        // Prepares the scratch folder before the run. A captureless lambda converts to this plain
        // function pointer.
        void (*place)(const SidecarScratch&);
        SidecarVerb verb;
        const char* expected;
        bool started;
    };
    // Every case but the last expects no start. A file that is found but cannot be executed still
    // reports per mode: logout gives the unavailable code, while the home mode gives its own
    // start-failure code.
    const Case cases[] = {
        {"missing", [](const SidecarScratch&) {}, SidecarVerb::logout, "connector_official_runtime_unavailable", false},
        {"directory", [](const SidecarScratch& s) { std::filesystem::create_directory(s.sidecar_path()); },
         SidecarVerb::logout, "connector_official_runtime_unavailable", false},
        {"fifo", [](const SidecarScratch& s) { ::mkfifo(s.sidecar_path().c_str(), 0700); }, SidecarVerb::logout,
         "connector_official_runtime_unavailable", false},
        {"dangling link", [](const SidecarScratch& s) { std::filesystem::create_symlink("/nonexistent/x", s.sidecar_path()); },
         SidecarVerb::logout, "connector_official_runtime_unavailable", false},
        {"link to a folder", [](const SidecarScratch& s) { std::filesystem::create_directory_symlink("/tmp", s.sidecar_path()); },
         SidecarVerb::logout, "connector_official_runtime_unavailable", false},
        // Found, but the start itself fails: the mode's start-failure code.
        {"not executable", [](const SidecarScratch& s) { std::ofstream(s.sidecar_path()) << "#!/bin/sh\nexit 0\n"; },
         SidecarVerb::logout, "connector_official_runtime_unavailable", false},
        {"not executable, home mode",
         [](const SidecarScratch& s) { std::ofstream(s.sidecar_path()) << "#!/bin/sh\nexit 0\n"; },
         SidecarVerb::customer_home_prepare, "connector_sidecar_failed", false},
        // A link to the double counts: links are followed.
        {"link to the double", [](const SidecarScratch& s) { std::filesystem::create_symlink(VELMO_FAKE_SIDECAR, s.sidecar_path()); },
         SidecarVerb::logout, "ok", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built with false and given nothing by the "missing" case, yet that case expects the
        // unavailable code. So here only `place` decides what lies at the sidecar path.
        SidecarScratch scratch(false);
        c.place(scratch);
        const auto result = run_task(run_mode(c.verb));
        EXPECT_EQ(code_of(result), c.expected);
        // The double writes a "start" record only when it actually runs. An empty record list
        // therefore means the launcher stopped before or at the exec.
        EXPECT_EQ(scratch.records("start").empty(), !c.started);
        // Checked per case, so a process left by one case cannot be blamed on the next.
        scratch.expect_nothing_left();
    }
}

TEST(SidecarLookup, TheRealLookupUsesTheRunningExecutablesFolder) {
    // Clears the test override so the lookup falls back to the folder of the running executable.
    set_sidecar_folder_for_tests(std::nullopt);
    const auto beside_tests = locate_sidecar_executable();
    const auto own = std::filesystem::read_symlink("/proc/self/exe");
    // The check below only holds when no sidecar happens to lie next to the test binary, so that
    // layout skips rather than fails.
    if (std::filesystem::exists(own.parent_path() / "velmo-codex-sidecar")) GTEST_SKIP() << "a sidecar lies beside the tests";
    ASSERT_FALSE(beside_tests.has_value());
    EXPECT_EQ(beside_tests.error().text(), "connector_official_runtime_unavailable");
    // A bare name has an empty parent path, so there is no folder to look beside.
    EXPECT_FALSE(locate_sidecar_beside("velmo").has_value());  // no parent folder
}

// Changes process environment variables for one test and puts them back when it leaves scope. Each
// name's prior value is recorded before the change.
class ScopedEnvironment {
public:
    void set(const char* name, const char* value) {
        remember(name);
        ::setenv(name, value, 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    // Restores in recording order. In this file each name is touched once, so every variable ends
    // as it was before the test.
    ~ScopedEnvironment() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        // getenv's pointer may be overwritten by a later setenv, so its text is copied into a
        // std::string at once.
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    // nullopt marks a variable that was unset, so the destructor unsets it rather than setting it
    // to an empty value.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets a mix of allowed, disallowed and malformed variables. It then reads back, from the double's
// start record, exactly which ones arrived, plus argv, the working folder and the process group.
TEST(SidecarCommand, OnlyTheAllowedValidVariablesReachTheSidecarInItsOwnGroup) {
    SidecarScratch scratch;
    scratch.scenario({{"logout", {{"exit_code", 0}}}});
    ScopedEnvironment environment;
    environment.set("PATH", "/usr/bin:/bin");
    environment.set("HOME", "/home/velmo-test");
    environment.set("XDG_CONFIG_HOME", "/home/velmo-test/.cfg");
    environment.set("TMPDIR", "/tmp/\xff\xfe");  // not UTF-8: left out
    environment.set("LANG", "C.UTF-8");
    environment.set("USER", "velmo");
    environment.set("SECRET_TOKEN", "must-not-leak");
    environment.set("LD_PRELOAD", "/nonexistent.so");
    // Removed so the expected list below cannot pick them up from the machine running the test.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        environment.unset(name);
    }

    const auto result = run_task(run_mode(SidecarVerb::logout));
    ASSERT_EQ(code_of(result), "ok");
    const auto starts = scratch.records("start");
    ASSERT_EQ(starts.size(), 1u);
    const json& start = starts[0];
    // nlohmann json array equality is order-sensitive, so this pins both the set of passed
    // variables and their order. TMPDIR, SECRET_TOKEN and LD_PRELOAD must all be absent.
    EXPECT_EQ(start["env"], json({"PATH=/usr/bin:/bin", "HOME=/home/velmo-test", "XDG_CONFIG_HOME=/home/velmo-test/.cfg",
                                  "LANG=C.UTF-8", "USER=velmo"}));
    // argv[0] is the full sidecar path and argv[1] the mode word, with nothing after it for
    // logout.
    EXPECT_EQ(start["argv"], json({scratch.sidecar_path().string(), "logout"}));
    EXPECT_EQ(start["cwd"], std::filesystem::current_path().string());
    EXPECT_EQ(start["pgid"], start["pid"]) << "the sidecar leads a process group of its own";
    scratch.expect_nothing_left();
}

// One row of the mode table: the byte cap on the sidecar's stdout and the code a run of that mode
// reports when it times out.
struct ModeCase {
    SidecarVerb verb;
    std::uint64_t cap;
    const char* timeout_code;
};

// Logout and capability share a 65,536-byte cap, run allows 2,097,152 bytes (2 MiB), and the two
// home modes allow 4,096. The two home modes share the cleanup timeout code.
const ModeCase kWaitedModes[] = {
    {SidecarVerb::logout, 65'536, "connector_auth_timeout"},
    {SidecarVerb::run, 2'097'152, "connector_sidecar_timeout"},
    {SidecarVerb::capability, 65'536, "connector_sidecar_timeout"},
    {SidecarVerb::customer_home_prepare, 4'096, "connector_codex_runtime_cleanup_timeout"},
    {SidecarVerb::customer_home_clear, 4'096, "connector_codex_runtime_cleanup_timeout"},
};

class SidecarWaitedMode : public ::testing::TestWithParam<ModeCase> {};

// One instance per mode, so that ctest runs the modes side by side. A case
// that ends on its own runs under a limit it cannot reach on a loaded
// machine, so that its answer shows the cap or the exit, never the clock; a
// case that must time out sleeps far past the short limit.
TEST_P(SidecarWaitedMode, KeepsItsCapAndItsTimeLimit) {
    {
        const ModeCase& mode = GetParam();
        // The mode's word names both the scenario key for the double and the expected argv[1].
        const std::string word(sidecar_mode(mode.verb).word);
        SCOPED_TRACE(word);
        ASSERT_EQ(sidecar_run_limits(mode.verb).stdout_cap, mode.cap);
        // Only the run mode is given stdin input, a minimal JSON object; the other modes get none.
        const std::optional<std::string> input =
            mode.verb == SidecarVerb::run ? std::optional<std::string>("{}") : std::nullopt;
        struct Case {
            const char* name;
            json behaviour;
            std::string expected;  // "ok" or a code
            std::size_t output_size;
            int exit_code;
        };
        // For logout's 65,536 cap, "exact cap" must pass with 65,536 bytes and 65,537 must fail as
        // too large. If the sidecar also never ends, the timeout code wins over the size code. A
        // failing exit is still "ok" at this level: "nope" gives output size 4 and exit 3, and
        // stderr is not captured.
        const Case cases[] = {
            {"exact cap", {{"stdout_fill", mode.cap}}, "ok", mode.cap, 0},
            {"one past the cap", {{"stdout_fill", mode.cap + 1}}, "connector_response_too_large", 0, 0},
            {"one past the cap, never ends", {{"stdout_fill", mode.cap + 1}, {"sleep_ms", 60'000}}, mode.timeout_code, 0, 0},
            {"never exits", {{"sleep_ms", 60'000}}, mode.timeout_code, 0, 0},
            {"grandchild keeps the output open", {{"stdout", "{}"}, {"grandchild_ms", 60'000}}, mode.timeout_code, 0, 0},
            {"failure exit with text", {{"stdout", "nope"}, {"stderr", "ignored"}, {"exit_code", 3}}, "ok", 4, 3},
            {"ended by a signal", {{"signal", 9}}, "ok", 0, 137},
        };
        // One short limit, taken from the logout entry, is used for every mode, so all modes time
        // out on the same clock.
        const SidecarDuration short_limit = testing::short_limits().logout;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            SidecarScratch scratch;
            // Whether a case expects a timeout decides its limit. The short one makes the timeout
            // fast, and the wide one keeps the clock out of the answer.
            const bool times_out = c.expected == mode.timeout_code;
            // Sets the limits of every mode at once, so the short or wide limit applies whichever
            // mode this instance tests.
            set_sidecar_time_limits_for_tests(testing::every_limit(times_out ? short_limit : SidecarDuration(testing::kWideLimit)));
            scratch.scenario({{word, c.behaviour}});
            const auto started = std::chrono::steady_clock::now();
            const auto result = run_task(run_mode(mode.verb, input));
            const auto took = std::chrono::steady_clock::now() - started;
            ASSERT_EQ(code_of(result), c.expected);
            // Output and exit code only exist on success; a failed result carries just its code.
            if (result) {
                EXPECT_EQ(result->output.size(), c.output_size);
                EXPECT_EQ(result->exit_code, c.exit_code);
            }
            if (times_out) {
                // Took at least the short limit, so the run waited until the limit rather than
                // failing early.
                EXPECT_GE(took, short_limit) << "ended by the short limit";
                // The double sleeps 60 s, so ending under 20 s shows the run was cut off by the
                // limit.
                EXPECT_LT(took, 20s) << "bounded by the short limit, far below the double's sleep";
            }
            // Exactly one start per case: the launcher never retries.
            ASSERT_EQ(scratch.records("start").size(), 1u);
            EXPECT_EQ(scratch.records("start")[0]["argv"][1], word);
            scratch.expect_nothing_left();
        }
    }
}

// gtest parameter names must be letters, digits and underscores, so each '-' in the mode word
// becomes '_', e.g. "a-b" gives "a_b".
INSTANTIATE_TEST_SUITE_P(Modes, SidecarWaitedMode, ::testing::ValuesIn(kWaitedModes),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                             std::string name(sidecar_mode(info.param.verb).word);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The sidecar exits 3 with a report on stdout. The run itself succeeds with that exit code, and
// only sidecar_failure_error turns the output into the caller's code, falling back to the generic
// failure code.
TEST(SidecarOneShot, AFailedRunsReportReachesItsCallerAsACode) {
    const struct {
        std::string output;
        std::string expected;
    } cases[] = {
        {R"({"error_code":"connector_codex_not_authenticated"})", "connector_codex_not_authenticated"},
        {"[\"connector_tool_action_rejected\",\"shell\",1,false]\n", "connector_tool_action_rejected"},
        {R"({"error_code":"connector_x"} and more)", "connector_sidecar_failed"},
        {"", "connector_sidecar_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        SidecarScratch scratch;
        scratch.scenario({{"logout", {{"stdout", c.output}, {"exit_code", 3}}}});
        const auto result = run_task(run_mode(SidecarVerb::logout));
        ASSERT_EQ(code_of(result), "ok");
        EXPECT_EQ(result->exit_code, 3);
        EXPECT_EQ(sidecar_failure_error(result->output).text(), c.expected);
        scratch.expect_nothing_left();
    }
}

TEST(SidecarOneShot, RunWritesTheInvocationThenEndsTheInput) {
    SidecarScratch scratch;
    scratch.scenario({{"run", {{"stdout", "[1]"}}}});
    const std::string invocation = R"({"timeoutSeconds":1,"payload":"\u00e9"})";
    // A zero extra leaves the run mode's limit as the table has it.
    const auto result = run_task(run_mode(SidecarVerb::run, invocation, 0s));
    ASSERT_EQ(code_of(result), "ok");
    EXPECT_EQ(result->output, "[1]");
    const auto stdin_records = scratch.records("stdin");
    ASSERT_EQ(stdin_records.size(), 1u);
    std::string hex;
    // Hex-encodes each byte high nibble first in lowercase, e.g. '{' (0x7B) becomes "7b", to
    // compare against the double's record of stdin.
    for (unsigned char c : invocation) {
        static const char* digits = "0123456789abcdef";
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    // One stdin record equal to the whole invocation shows it was written completely and the input
    // then ended, so the double's read could finish.
    EXPECT_EQ(stdin_records[0]["hex"], hex);
    scratch.expect_nothing_left();
}

TEST(SidecarOneShot, AnInputTheSidecarNeverReadsIsBoundedByTheRunsDeadline) {
    SidecarScratch scratch;
    // The double neither reads stdin nor exits for 20 s.
    scratch.scenario({{"run", {{"read_stdin", false}, {"sleep_ms", 20'000}}}});
    // Far more than a pipe holds, so the write itself has to wait.
    const auto started = std::chrono::steady_clock::now();
    // 4 << 20 is 4,194,304 bytes.
    const auto result = run_task(run_mode(SidecarVerb::run, std::string(4 << 20, 'a'), 0s));
    EXPECT_EQ(code_of(result), "connector_sidecar_timeout");
    // Well under the double's 20 s sleep, so the blocked write was cut off by the run's deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    scratch.expect_nothing_left();
}

TEST(SidecarOneShot, AnInputToASidecarThatAlreadyEndedIsAFailedRunNotASignal) {
    SidecarScratch scratch;
    scratch.scenario({{"run", {{"read_stdin", false}, {"exit_code", 0}}}});
    // The sidecar exits without reading: the write meets a closed pipe, an
    // EPIPE error rather than a SIGPIPE that would end this test process.
    const auto result = run_task(run_mode(SidecarVerb::run, std::string(4 << 20, 'a'), 0s));
    // The run ends as a sidecar failure code, not a timeout and not a crash of the test process.
    EXPECT_EQ(code_of(result), "connector_sidecar_failed");
    scratch.expect_nothing_left();
}

TEST(SidecarOneShot, AChildWithoutAnOutputPipeFailsAtOnce) {
    SidecarScratch scratch;
    // The double would sleep 20 s in status mode, so only an early failure can meet the 1 s bound
    // below.
    scratch.scenario({{"status", {{"sleep_ms", 20'000}}}});
    // Starts the child directly and waits on it with logout's limits, bypassing run_sidecar_once.
    // The test expects a child started this way to fail the wait at once.
    auto task = []() -> asio::awaitable<Result<SidecarRunOutput>> {
        auto child = start_sidecar(SidecarVerb::status);
        if (!child) co_return fail(child.error());
        co_return co_await wait_sidecar_child(std::move(*child), sidecar_run_limits(SidecarVerb::logout));
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of(run_task(task())), "connector_sidecar_failed");
    // Far below the double's 20 s sleep, so the wait did not block on the child.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    scratch.expect_nothing_left();
}

TEST(SidecarOneShot, ThePreCheckRefusesALiveSessionBeforeAnyStart) {
    SidecarScratch scratch;
    {
        // try_lock must succeed here, since nothing else holds the shared runtime state during
        // this test.
        auto guard = codex_runtime_state().try_lock();
        ASSERT_TRUE(guard.has_value());
        (*guard)->sessions.push_back(CodexSessionEntry{"inv", "owner", nullptr});
    }
    // Expected to be refused as busy while the registered session exists.
    const auto busy = run_task(run_mode(SidecarVerb::logout));
    // The home modes make no pre-check.
    const auto home = run_task(run_mode(SidecarVerb::customer_home_clear));
    {
        // Cleared before any expectation runs, so the fake session cannot leak into later tests
        // that share this global state.
        auto guard = codex_runtime_state().try_lock();
        (*guard)->sessions.clear();
    }
    EXPECT_EQ(code_of(busy), "connector_runtime_busy");
    EXPECT_EQ(code_of(home), "ok");
    // One start in total, the home-clear run. The refused logout never reached the double.
    EXPECT_EQ(scratch.records("start").size(), 1u);
    scratch.expect_nothing_left();
}

TEST(SidecarFailureReport, CodesPassOnlyInTheirOwnForm) {
    // "connector_" is 10 bytes, so this code is 120 bytes and is accepted. The same code with one
    // more 'a' (121 bytes) is refused below.
    const std::string longest = "connector_" + std::string(110, 'a');
    const struct {
        std::string output;
        std::string expected;
    } cases[] = {
        {R"({"error_code":"connector_codex_not_authenticated"})", "connector_codex_not_authenticated"},
        {R"(["connector_tool_action_rejected", null, 1, false])", "connector_tool_action_rejected"},
        {" \r\n\t{\"error_code\":\"connector_x_y\",\"event_type\":null}\n ", "connector_x_y"},
        {R"({"error_code":"connector_a","event_type":"tool","tool_action_count":18446744073709551615,"filesystem_cleanup_failed":true})",
         "connector_a"},
        {"{\"error_code\":\"" + longest + "\"}", longest},
        {"{\"error_code\":\"connector_\"}", "connector_"},  // 10 bytes: the shortest
        // Everything below is refused.
        {"{\"error_code\":\"" + longest + "a\"}", "connector_sidecar_failed"},
        {R"({"error_code":"connector"})", "connector_sidecar_failed"},
        {R"({"error_code":"connector_Upper"})", "connector_sidecar_failed"},
        {R"({"error_code":"connector_a-b"})", "connector_sidecar_failed"},
        {R"({"error_code":"sidecar_failed_code"})", "connector_sidecar_failed"},
        {R"(["connector_a", null, 1])", "connector_sidecar_failed"},
        {R"(["connector_a", null, 1, false, null])", "connector_sidecar_failed"},
        {R"([null, null, null, null])", "connector_sidecar_failed"},
        {R"({"error_code":"connector_a","extra":1})", "connector_sidecar_failed"},
        {R"({"error_code":"connector_a","error_code":"connector_b"})", "connector_sidecar_failed"},
        {R"({"error_code":"connector_a"} trailing)", "connector_sidecar_failed"},
        {R"({"error_code":"connector_a"}{})", "connector_sidecar_failed"},
        {"", "connector_sidecar_failed"},
        {R"({"event_type":"x"})", "connector_sidecar_failed"},
        {R"({"error_code":"connector_a","tool_action_count":-1})", "connector_sidecar_failed"},
        {R"({"error_code":"connector_a","tool_action_count":1.0})", "connector_sidecar_failed"},
        {R"({"error_code":"connector_a","filesystem_cleanup_failed":"yes"})", "connector_sidecar_failed"},
        {R"({"error_code":"connector_a","event_type":3})", "connector_sidecar_failed"},
        {R"("connector_a")", "connector_sidecar_failed"},
        {"{\"error_code\":\"connector_a\",\"event_type\":\"\xff\"}", "connector_sidecar_failed"},
        {"\xef\xbb\xbf{\"error_code\":\"connector_a\"}", "connector_sidecar_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // Anything outside the exact accepted form, such as an extra member, a duplicate key,
        // trailing text, a wrong type, a wrong array length, uppercase, a hyphen or a leading
        // byte-order mark, falls back to "connector_sidecar_failed".
        EXPECT_EQ(sidecar_failure_error(c.output).text(), c.expected);
    }
}

TEST(SidecarFailureReport, TheOptionalMembersAreReadForTheCaller) {
    // The array form is positional: code, event type, tool action count, cleanup flag.
    const auto report = parse_sidecar_failure(R"(["connector_tool_action_rejected","shell",1,false])");
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->event_type, "shell");
    EXPECT_EQ(report->tool_action_count, 1u);
    EXPECT_EQ(report->filesystem_cleanup_failed, false);
    // "-0" is no negative count: zero, as a plain integer reads it.
    const auto zero = parse_sidecar_failure(R"({"error_code":"connector_x","tool_action_count":-0})");
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->tool_action_count, 0u);
    // A null count is read as absent rather than as zero, and an omitted event_type is likewise
    // absent.
    const auto nulls = parse_sidecar_failure(R"({"error_code":"connector_x","tool_action_count":null})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->tool_action_count.has_value());
    EXPECT_FALSE(nulls->event_type.has_value());
}

}  // namespace
}  // namespace velmo::codex

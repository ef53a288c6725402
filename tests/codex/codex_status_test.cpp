// The status probe and codex_auth_status against the sidecar double.

#include "sidecar_runtime/codex_runtime_state.h"
#include "codex_operations/codex_status.h"
#include "sidecar_test_support.h"

#include <gtest/gtest.h>

namespace velmo::codex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velmo::codex::testing::run_task;
using velmo::codex::testing::SidecarScratch;

// Flattens a result into one string, the value on success or the error's text on failure, so that
// success and failure cases compare in one EXPECT_EQ.
std::string answer_of(const Result<std::string>& result) { return result ? *result : result.error().text(); }

// Only the way the status run ends decides the answer: exit 0 gives "connected", while a non-zero
// exit or a signal gives "connector_codex_not_authenticated". Stdout is never parsed, as the
// failure-report case shows. A run that never ends gives "connector_official_runtime_unavailable",
// and a grandchild left running does not change an exit 0.
TEST(CodexStatus, TheExitCodeAloneAnswers) {
    const struct {
        const char* name;
        json behaviour;
        const char* expected;
    } cases[] = {
        {"signed in", {{"exit_code", 0}}, "connected"},
        {"signed in, chatty", {{"stdout", "not a report"}, {"stderr", "noise"}, {"exit_code", 0}}, "connected"},
        {"not signed in", {{"exit_code", 1}}, "connector_codex_not_authenticated"},
        {"a failure report is not read", {{"stdout", R"({"error_code":"connector_other"})"}, {"exit_code", 2}},
         "connector_codex_not_authenticated"},
        {"ended from outside", {{"signal", 15}}, "connector_codex_not_authenticated"},
        {"never answers", {{"sleep_ms", 20'000}}, "connector_official_runtime_unavailable"},
        {"grandchild left running", {{"grandchild_ms", 20'000}, {"exit_code", 0}}, "connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SidecarScratch scratch;
        // Only the sidecar that never answers meets the short limit; the
        // others end on their own, so their answer never depends on speed.
        const bool times_out = c.expected == std::string("connector_official_runtime_unavailable");
        // The timing-out case keeps whatever limits the scratch starts with, so its 20 s sleep
        // meets a limit well below the 15 s bound checked further down.
        if (!times_out) set_sidecar_time_limits_for_tests(testing::every_limit(testing::kWideLimit));
        scratch.scenario({{"status", c.behaviour}});
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(answer_of(run_task(codex_auth_status())), c.expected);
        // The answer must come within 15 s for the timeout case and 30 s for the others.
        EXPECT_LT(std::chrono::steady_clock::now() - started, times_out ? 15s : 30s);
        const auto starts = scratch.records("start");
        // Each answer, even a refusal, costs exactly one sidecar start, and that start's argv is
        // the sidecar path followed by "status".
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0]["argv"], json({scratch.sidecar_path().string(), "status"}));
        scratch.expect_nothing_left();
    }
}

// Refusals must come from the runtime state alone and start no sidecar. A live session gives busy,
// and the clean-up flag wins over it; once both are cleared, the same call starts the sidecar once
// and connects.
TEST(CodexStatus, NoSidecarOrABusyRuntimeStartsNothing) {
    {
        // Constructed with false, the case the test name calls no sidecar; it answers unavailable.
        SidecarScratch scratch(false);
        EXPECT_EQ(answer_of(run_task(codex_auth_status())), "connector_official_runtime_unavailable");
    }
    SidecarScratch scratch;
    scratch.scenario({{"status", {{"exit_code", 0}}}});
    auto& state = codex_runtime_state();
    {
        // The guard lives only in this block, so the lock is free again before codex_auth_status
        // has to take it.
        auto guard = state.try_lock();
        (*guard)->sessions.push_back(CodexSessionEntry{"a", "owner", nullptr});
    }
    EXPECT_EQ(answer_of(run_task(codex_auth_status())), "connector_runtime_busy");
    {
        auto guard = state.try_lock();
        (*guard)->cleanup_unconfirmed = true;  // checked before the sessions
    }
    EXPECT_EQ(answer_of(run_task(codex_auth_status())), "connector_codex_cleanup_unconfirmed");
    {
        auto guard = state.try_lock();
        (*guard)->cleanup_unconfirmed = false;
        (*guard)->sessions.clear();
    }
    // Neither refusal started a sidecar.
    EXPECT_TRUE(scratch.records("start").empty());
    EXPECT_EQ(answer_of(run_task(codex_auth_status())), "connected");
    // One start, made only by the final, idle call.
    EXPECT_EQ(scratch.records("start").size(), 1u);
    scratch.expect_nothing_left();
}

}  // namespace
}  // namespace velmo::codex

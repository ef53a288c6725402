/*
 * Implements the runtime shutdown and the commands built on it. close_customer_runtime,
 * close_interactive_app and codex_logout each take the exclusive connector permits, then call
 * shutdown_codex_runtime, which holds the runtime operation lock throughout. The shutdown moves
 * every session out of the shared state under the state lock, and closes them with that lock
 * released. It then clears the customer home when that applies, and records the outcome back in
 * the state. run_codex_auth_command runs the sidecar once for a sign-in or sign-out, after
 * checking that the runtime is idle.
 */
#include "codex_operations/codex_runtime_commands.h"

#include "sidecar_runtime/codex_runtime_state.h"
#include "codex_operations/codex_turn_steps.h"
#include "sidecar_runtime/connector_runtime_gate.h"
#include "sidecar_sessions/codex_session.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include <tuple>
#include <vector>

namespace velmo::codex {
namespace {

using namespace asio::experimental::awaitable_operators;

// Closes the sessions side by side; the failure of the earliest session in
// list order whose close failed (later failures are dropped). At most two
// sessions are ever live, so a pair of closes covers them.
asio::awaitable<Status> close_all(std::vector<std::shared_ptr<CodexSession>> sessions) {
    std::vector<std::shared_ptr<CodexSession>> taken = std::move(sessions);
    Status outcome{};
    std::size_t index = 0;
    // Sessions are taken two at a time, and an odd last one closes alone. Example: three sessions
    // close as (0,1) then (2); if 1 and 2 both fail, 1's error is kept.
    while (index < taken.size()) {
        if (index + 1 < taken.size()) {
            auto [first, second] = co_await (close_sidecar_session(std::move(taken[index])) &&
                                             close_sidecar_session(std::move(taken[index + 1])));
            if (outcome && !first) outcome = std::move(first);
            if (outcome && !second) outcome = std::move(second);
            index += 2;
        } else {
            Status closed = co_await close_sidecar_session(std::move(taken[index]));
            if (outcome && !closed) outcome = std::move(closed);
            index += 1;
        }
    }
    co_return outcome;
}

}  // namespace

asio::awaitable<Status> shutdown_codex_runtime() {
    // This is the same operation lock that codex_control_prepare takes, so a prepare and a
    // shutdown never interleave.
    SemaphorePermit operation = co_await codex_runtime_operation_lock().async_lock(asio::use_awaitable);
    bool home_prepared = false;
    {
        CodexRuntimeStateGuard state = co_await codex_runtime_state().async_lock(asio::use_awaitable);
        home_prepared = state->home_prepared;
    }
    std::vector<std::shared_ptr<CodexSession>> sessions;
    {
        CodexRuntimeStateGuard state = co_await codex_runtime_state().async_lock(asio::use_awaitable);
        // An earlier unconfirmed clean-up refuses the shutdown before any session is touched or
        // the home is cleared.
        if (state->cleanup_unconfirmed) co_return fail(error_connector_codex_cleanup_unconfirmed());
        // Sessions leave the state before closing, so the state lock is not held across the
        // closes.
        for (auto& entry : state->sessions) sessions.push_back(std::move(entry.session));
        state->sessions.clear();
    }
    Status outcome = co_await close_all(std::move(sessions));
    // The home is cleared only when every close succeeded and the home was prepared when the
    // shutdown began.
    if (outcome && home_prepared) outcome = co_await run_customer_home_operation("customer-home-clear");
    {
        CodexRuntimeStateGuard state = co_await codex_runtime_state().async_lock(asio::use_awaitable);
        // Success resets the binding and session key. Any failure only sets cleanup_unconfirmed,
        // leaving the binding and key in place.
        if (outcome) {
            state->binding.reset();
            state->session_key.reset();
            state->cleanup_unconfirmed = false;
            state->home_prepared = false;
        } else {
            state->cleanup_unconfirmed = true;
        }
    }
    co_return outcome;
}

asio::awaitable<Status> close_customer_runtime() {
    auto permits = co_await acquire_connector_runtime_exclusive(asio::use_awaitable);
    // When the permits cannot be had, their error is returned and no shutdown runs.
    if (!permits) co_return fail(std::move(permits).error());
    Status outcome = co_await shutdown_codex_runtime();
    co_return outcome;
}

asio::awaitable<Status> close_interactive_app_for(const JourneyOutcome* journey,
                                                  std::shared_ptr<host::Application> app_handle) {
    std::shared_ptr<host::Application> app = std::move(app_handle);
    // A journey ends only through its own close, which records how it went.
    if (journey != nullptr && is_journey_mode(*journey)) co_return fail(error_interactive_close_forbidden_in_journey());
    auto permits = co_await acquire_connector_runtime_exclusive(asio::use_awaitable);
    if (!permits) co_return fail(std::move(permits).error());
    Status outcome = co_await shutdown_codex_runtime();
    if (!outcome) co_return outcome;  // the window stays open; the page shows the code
    // Exit code 0 goes through the host application's exit path, and the command itself then
    // returns success.
    app->request_exit(0);
    co_return Status{};
}

asio::awaitable<Status> close_interactive_app(std::shared_ptr<host::Application> app) {
    Status outcome = co_await close_interactive_app_for(journey_argument(), std::move(app));
    co_return outcome;
}

asio::awaitable<Status> run_codex_auth_command(std::string_view word, SidecarDuration limit) {
    // The command is refused while the runtime is busy, before the word is checked or a sidecar is
    // started.
    Status idle = co_await check_codex_runtime_idle(asio::use_awaitable);
    if (!idle) co_return idle;
    SidecarVerb verb;
    if (word == "logout") {
        verb = SidecarVerb::logout;
    } else if (word == "login") {
        verb = SidecarVerb::login;
    } else {
        co_return fail(error_connector_auth_command_forbidden());
    }
    auto started = start_sidecar(verb);
    if (!started) co_return fail(std::move(started).error());
    // The sign-out's streams whatever the mode table says for the word: no
    // input, the whole output captured.
    // Locals, not temporaries of the co_await expression: g++ 12 can destroy
    // those twice.
    SidecarRunLimits limits{limit, error_connector_auth_timeout(), kAuthCommandStdoutCap};
    platform::ChildProcess child = std::move(*started);
    auto ran = co_await wait_sidecar_child(std::move(child), std::move(limits));
    if (!ran) co_return fail(std::move(ran).error());
    // A non-zero exit becomes an error read from the captured output.
    if (ran->exit_code != 0) co_return fail(sidecar_failure_error(ran->output));
    co_return Status{};
}

asio::awaitable<Result<std::string>> codex_logout() {
    auto permits = co_await acquire_connector_runtime_exclusive(asio::use_awaitable);
    if (!permits) co_return fail(std::move(permits).error());
    // A failed shutdown returns its error, and the sidecar's logout is never started.
    Status shut = co_await shutdown_codex_runtime();
    if (!shut) co_return fail(std::move(shut).error());
    const SidecarDuration limit = sidecar_time_limits().logout;
    Status ran = co_await run_codex_auth_command("logout", limit);
    if (!ran) co_return fail(std::move(ran).error());
    co_return std::string("disconnected");
}

}  // namespace velmo::codex

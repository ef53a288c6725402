// The connector run gate and the Codex runtime state, driven by coroutines on
// a real Asio pool so that the ordering rules are seen across threads.

#include "codex_operations/codex_login_cancel.h"
#include "sidecar_runtime/codex_runtime_state.h"
#include "sidecar_runtime/connector_runtime_gate.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo::codex {
namespace {

using namespace std::chrono_literals;

// Records the order in which things happened, from any thread.
class Trace {
public:
    // Appends under the mutex, so coroutines on pool threads and the test thread can record events
    // side by side.
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy taken under the lock, so the caller can inspect it while other threads keep
    // adding events.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Polls until the condition holds (the pool runs the other side).
template <typename Condition>
bool eventually(Condition condition) {
    // Up to 500 tries 2 ms apart, about one second in all; a last check follows the loop, so a
    // condition met during the final sleep still counts.
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

// The gate holds two permits. A permit goes back when the Result holding it is overwritten, which
// is how the test frees one.
TEST(ConnectorRuntimeGate, TwoTurnOperationsRunAndAThirdIsBusy) {
    ConnectorRuntimeSemaphore gate;
    auto first = gate.try_acquire_permit();
    auto second = gate.try_acquire_permit();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    auto third = gate.try_acquire_permit();
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), "connector_runtime_busy");
    // Both permits are out, and the refused third took none.
    EXPECT_EQ(gate.free_permits(), 0u);

    // Giving one back lets exactly one more in.
    first = fail(error_connector_runtime_busy());
    // Overwriting first with an error dropped its permit: free_permits went from 0 to 1.
    EXPECT_EQ(gate.free_permits(), 1u);
    auto fourth = gate.try_acquire_permit();
    EXPECT_TRUE(fourth.has_value());
}

// An exclusive request waits until both running turns end. Each permit freed in the meantime is
// kept for it rather than handed to a new turn, and while it runs every turn is refused.
TEST(ConnectorRuntimeGate, ExclusiveWaitsForRunningTurnsAndBlocksNewOnes) {
    ConnectorRuntimeSemaphore gate;
    asio::thread_pool pool(4);
    Trace trace;

    auto turn_a = gate.try_acquire_permit();
    auto turn_b = gate.try_acquire_permit();
    ASSERT_TRUE(turn_a && turn_b);

    std::promise<void> release_exclusive;
    auto release_future = release_exclusive.get_future().share();
    std::promise<std::string> exclusive_done;
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            // Completes only once it owns both permits; count() then reports 2.
            auto permit = co_await gate.async_acquire_exclusive(asio::use_awaitable);
            if (!permit) {
                exclusive_done.set_value(permit.error().text());
                co_return;
            }
            trace.add("exclusive runs with " + std::to_string(permit->count()));
            // This blocks one pool thread; the pool has four, so the gate's other work still runs.
            release_future.wait();  // its own work, while it holds both permits
            trace.add("exclusive ends");
            permit->release();
            exclusive_done.set_value("ok");
        },
        asio::detached);

    // The exclusive request must be queued before turn a ends; otherwise the freed permit would
    // simply go back to the free pool and the reservation would not be tested.
    ASSERT_TRUE(eventually([&] { return gate.waiters() == 1; }));
    trace.add("turn a ends");
    // Overwriting the result drops turn a's permit, which passes straight to the waiting exclusive
    // request.
    turn_a = fail(error_connector_runtime_busy());
    // The freed permit went to the waiting exclusive operation: a new turn
    // finds nothing free although only one turn still runs.
    auto late_turn = gate.try_acquire_permit();
    ASSERT_FALSE(late_turn.has_value());
    EXPECT_EQ(late_turn.error(), "connector_runtime_busy");
    EXPECT_EQ(gate.free_permits(), 0u);
    // Gives the exclusive coroutine time to run too early; the trace must still hold only "turn a
    // ends".
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(trace.events().size(), 1u) << "exclusive must still wait for turn b";

    trace.add("turn b ends");
    turn_b = fail(error_connector_runtime_busy());
    // Three events: both turn ends and "exclusive runs with 2".
    ASSERT_TRUE(eventually([&] { return trace.events().size() == 3; }));
    // While it runs, every turn operation is refused.
    auto during = gate.try_acquire_permit();
    EXPECT_FALSE(during.has_value());

    // Lets the coroutine finish; its release() returns both permits.
    release_exclusive.set_value();
    EXPECT_EQ(exclusive_done.get_future().get(), "ok");
    EXPECT_EQ(trace.events(), (std::vector<std::string>{"turn a ends", "turn b ends", "exclusive runs with 2",
                                                       "exclusive ends"}));
    // Both permits are back after the exclusive run.
    EXPECT_EQ(gate.free_permits(), 2u);
    EXPECT_TRUE(gate.try_acquire_permit().has_value());
    pool.join();
}

// Three exclusive requests queue behind one held turn. They must then run one at a time, in the
// order they were spawned, and none may overlap another.
TEST(ConnectorRuntimeGate, ExclusiveOperationsRunOneAfterAnotherInArrivalOrder) {
    ConnectorRuntimeSemaphore gate;
    asio::io_context io;
    Trace trace;
    auto turn = gate.try_acquire_permit();
    ASSERT_TRUE(turn);

    // The name is captured by value, so each coroutine keeps its own name after the loop moves on.
    for (std::string name : {"first", "second", "third"}) {
        asio::co_spawn(
            io,
            [&, name]() -> asio::awaitable<void> {
                auto permit = co_await gate.async_acquire_exclusive(asio::use_awaitable);
                trace.add(name + " starts");
                // Nobody else may hold a permit while this one works.
                if (gate.free_permits() != 0 || !permit || permit->count() != 2) trace.add(name + " not alone");
                // Yields to the io_context, so a second exclusive could start here if the gate let
                // it; the expected trace shows it cannot.
                co_await asio::post(io, asio::use_awaitable);
                trace.add(name + " ends");
            },
            asio::detached);
    }
    // With the turn still held nothing may start within 20 ms. restart() is needed because run_for
    // leaves the context stopped.
    io.run_for(20ms);
    io.restart();
    EXPECT_TRUE(trace.events().empty());
    // Dropping the last turn permit lets the first queued exclusive request go.
    turn = fail(error_connector_runtime_busy());
    io.run();
    EXPECT_EQ(trace.events(), (std::vector<std::string>{"first starts", "first ends", "second starts",
                                                       "second ends", "third starts", "third ends"}));
    EXPECT_EQ(gate.free_permits(), 2u);
}

// Closing the gate fails every queued exclusive wait and every later one with
// "connector_runtime_unavailable". After the close a turn request is refused with
// "connector_runtime_busy".
TEST(ConnectorRuntimeGate, ClosedGateRefusesBothKindsAndWakesWaiters) {
    ConnectorRuntimeSemaphore gate;
    asio::io_context io;
    auto turn = gate.try_acquire_permit();
    std::vector<std::string> outcomes;
    // Both waits queue behind the held turn, so close() is what completes them.
    for (int i = 0; i < 2; ++i) {
        gate.async_acquire_exclusive(asio::bind_executor(io, [&](Result<ConnectorRuntimePermit> permit) {
            outcomes.push_back(permit ? std::string("acquired") : permit.error().text());
        }));
    }
    gate.close();
    io.run();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"connector_runtime_unavailable", "connector_runtime_unavailable"}));
    // After the close the turn path answers busy, not unavailable.
    auto refused = gate.try_acquire_permit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "connector_runtime_busy");
    std::string late;
    std::promise<void> done;
    // This handler is bound to no executor of the test's, so the promise waits for it wherever it
    // runs.
    gate.async_acquire_exclusive([&](Result<ConnectorRuntimePermit> permit) {
        late = permit ? "acquired" : permit.error().text();
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(late, "connector_runtime_unavailable");
}

// The process-wide accessor returns the same object on each call. A permit taken through the free
// function leaves one of its two permits free; the permit is returned when the test ends.
TEST(ConnectorRuntimeGate, ProcessWideGateIsOneObject) {
    EXPECT_EQ(&connector_runtime_semaphore(), &connector_runtime_semaphore());
    auto permit = try_acquire_connector_runtime_permit();
    ASSERT_TRUE(permit);
    EXPECT_EQ(connector_runtime_semaphore().free_permits(), 1u);
}

// The check reports the clean-up flag before it looks at sessions, as the cases with both set
// show. One or more sessions give busy, and an idle state passes. The state is left unchanged and
// unlocked.
TEST(CodexRuntimeState, IdleCheckTestsTheFlagBeforeTheSessions) {
    struct Case {
        bool cleanup_unconfirmed;
        int sessions;
        const char* expected;  // empty: passes
    };
    const Case cases[] = {
        {false, 0, ""},
        {false, 1, "connector_runtime_busy"},
        {true, 0, "connector_codex_cleanup_unconfirmed"},
        {true, 2, "connector_codex_cleanup_unconfirmed"},
    };
    asio::io_context io;
    for (const Case& c : cases) {
        // Each case gets a fresh state, so no flag or session carries over.
        CodexRuntimeState state;
        {
            auto guard = state.try_lock();
            ASSERT_TRUE(guard);
            (*guard)->cleanup_unconfirmed = c.cleanup_unconfirmed;
            for (int i = 0; i < c.sessions; ++i) (*guard)->sessions.push_back({"id", "owner", nullptr});
        }
        std::string outcome = "pending";
        // The check takes the state's lock itself and answers through the handler, which runs on
        // io.
        check_codex_runtime_idle(state, asio::bind_executor(io, [&](Status verdict) {
                                     outcome = verdict ? "" : verdict.error().text();
                                 }));
        io.run();
        io.restart();
        EXPECT_EQ(outcome, c.expected) << c.cleanup_unconfirmed << " " << c.sessions;
        // Nothing changed and the lock was given back.
        auto guard = state.try_lock();
        ASSERT_TRUE(guard);
        EXPECT_EQ((*guard)->cleanup_unconfirmed, c.cleanup_unconfirmed);
        EXPECT_EQ((*guard)->sessions.size(), static_cast<std::size_t>(c.sessions));
    }
}

// The idle check must wait for the lock: while it is held no verdict arrives, and releasing it
// lets the check finish.
TEST(CodexRuntimeState, IdleCheckWaitsForTheLockHolder) {
    CodexRuntimeState state;
    asio::io_context io;
    auto held = state.try_lock();
    ASSERT_TRUE(held);
    bool answered = false;
    check_codex_runtime_idle(state, asio::bind_executor(io, [&](Status) { answered = true; }));
    io.run_for(20ms);
    io.restart();
    EXPECT_FALSE(answered);
    // Dropping the held guard hands the lock to the waiting check.
    held.reset();
    io.run();
    EXPECT_TRUE(answered);
}

// The binding check works on unlocked state data and returns true, false or a code. With no
// binding it returns true only when a session exists. A binding must be an object whose "model" is
// the exact string asked for: case, a suffix, a missing key, null or a number all mismatch. The
// clean-up flag overrides everything.
TEST(CodexRuntimeState, BindingCheck) {
    struct Case {
        bool cleanup_unconfirmed;
        const char* binding;  // JSON text, or nullptr for none
        int sessions;
        const char* expected;  // "true"/"false" or a code
    };
    const Case cases[] = {
        {false, nullptr, 0, "false"},
        {false, nullptr, 1, "true"},
        {false, R"({"model":"gpt-6.1-sol"})", 1, "true"},
        {false, R"({"model":"gpt-6.1-sol-2026-01-01"})", 1, "connector_codex_session_binding_mismatch"},
        {false, R"({"model":"GPT-6.1-SOL"})", 0, "connector_codex_session_binding_mismatch"},
        {false, R"({"tenant":"t"})", 0, "connector_codex_session_binding_mismatch"},
        {false, R"({"model":null})", 0, "connector_codex_session_binding_mismatch"},
        {false, R"({"model":7})", 0, "connector_codex_session_binding_mismatch"},
        {true, R"({"model":"other"})", 1, "connector_codex_cleanup_unconfirmed"},
        {true, nullptr, 0, "connector_codex_cleanup_unconfirmed"},
    };
    for (const Case& c : cases) {
        // Plain data, so no lock is taken and the check is a pure function of these fields.
        CodexRuntimeStateData state;
        state.cleanup_unconfirmed = c.cleanup_unconfirmed;
        if (c.binding) state.binding = Json::parse(c.binding);
        for (int i = 0; i < c.sessions; ++i) state.sessions.push_back({"id", "advisor", nullptr});
        auto verdict = check_codex_runtime_binding(state, "gpt-6.1-sol");
        const std::string outcome = verdict ? (*verdict ? "true" : "false") : verdict.error().text();
        EXPECT_EQ(outcome, c.expected) << (c.binding ? c.binding : "none");
    }
}

// Waiters for the state lock are served first come, first served. Each gets the lock when the
// previous guard, dropped at the end of its handler, lets go.
TEST(CodexRuntimeState, StateLockServesWaitersInArrivalOrder) {
    CodexRuntimeState state;
    asio::io_context io;
    Trace trace;
    auto held = state.try_lock();
    for (int i = 0; i < 3; ++i) {
        // The guard is passed to the handler and released when it returns, which hands the lock to
        // the next waiter in order.
        state.async_lock(asio::bind_executor(io, [&, i](CodexRuntimeStateGuard guard) {
            guard->home_prepared = true;
            trace.add(std::to_string(i));
        }));
    }
    io.run_for(10ms);
    io.restart();
    EXPECT_TRUE(trace.events().empty());
    held.reset();
    io.run();
    EXPECT_EQ(trace.events(), (std::vector<std::string>{"0", "1", "2"}));
}

// cancel() with nothing stored succeeds and does nothing. Once a sender is stored, cancel() sends
// true to the receiver's pending wait and leaves nothing pending.
TEST(CodexLoginCancel, SignalReachesThePendingSignIn) {
    CodexLoginCancel cancel;
    EXPECT_TRUE(cancel.cancel().has_value()) << "nothing pending: success, nothing done";

    asio::io_context io;
    auto [sender, receiver] = make_cancel_signal();
    ASSERT_TRUE(cancel.fill(std::move(sender)).has_value());
    EXPECT_TRUE(cancel.pending());
    bool seen = false;
    // The wait completes only on a change, so it stays idle until cancel() runs.
    receiver.async_wait_changed(asio::bind_executor(io, [&](bool value) { seen = value; }));
    io.run_for(5ms);
    io.restart();
    EXPECT_FALSE(seen);
    EXPECT_TRUE(cancel.cancel().has_value());
    io.run();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(receiver.value());
    // After the cancel, empty() succeeds and nothing is pending.
    EXPECT_TRUE(cancel.empty().has_value());
    EXPECT_FALSE(cancel.pending());
}

// When the receiver is gone, the stored sender can reach no one, and the cancel reports
// "connector_auth_failed".
TEST(CodexLoginCancel, SignInThatStoppedListeningFailsTheCancel) {
    CodexLoginCancel cancel;
    {
        auto signal = make_cancel_signal();
        ASSERT_TRUE(cancel.fill(std::move(signal.sender)).has_value());
    }  // the receiver is gone
    auto verdict = cancel.cancel();
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), "connector_auth_failed");
}

// An exception thrown while the lock is held poisons it. From then on cancel, empty and fill each
// fail with "connector_auth_failed", and the receiver never sees true.
TEST(CodexLoginCancel, AHolderThatFailedLeavesTheLockPoisoned) {
    CodexLoginCancel cancel;
    auto [sender, receiver] = make_cancel_signal();
    ASSERT_TRUE(cancel.fill(std::move(sender)).has_value());
    EXPECT_THROW(cancel.hold_for_tests([] { throw std::runtime_error("holder failed"); }), std::runtime_error);
    for (auto verdict : {cancel.cancel(), cancel.empty(), cancel.fill(make_cancel_signal().sender)}) {
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error(), "connector_auth_failed");
    }
    EXPECT_FALSE(receiver.value()) << "the poisoned holder raised nothing";
}

// A value sent before the wait is delivered at once. A later wait wakes with false only when the
// sender is destroyed.
TEST(CodexLoginCancel, ASenderDroppedWithoutAChangeWakesTheWaitWithFalse) {
    asio::io_context io;
    auto signal = make_cancel_signal();
    auto sender = std::make_optional(std::move(signal.sender));
    std::vector<bool> seen;
    // Sent before any wait: the first wait below completes immediately with true.
    sender->send(true);
    signal.receiver.async_wait_changed(asio::bind_executor(io, [&](bool value) { seen.push_back(value); }));
    io.run();
    io.restart();
    ASSERT_EQ(seen, std::vector<bool>{true});
    // The true is consumed: the next wake-up, by the sender going away, is no change.
    signal.receiver.async_wait_changed(asio::bind_executor(io, [&](bool value) { seen.push_back(value); }));
    io.run_for(5ms);
    io.restart();
    EXPECT_EQ(seen.size(), 1u);
    // Destroying the sender wakes the pending wait with false.
    sender.reset();
    io.run();
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

// The sign-in drops its cancel wait when its run ends: the handler is never
// called and the work it kept on the run's executor is given back, so the
// executor can finish; a change that came first is still delivered.
TEST(CodexLoginCancel, ADisarmedWaitNeverCompletesAndKeepsNoWork) {
    for (const bool changed_first : {false, true}) {
        SCOPED_TRACE(changed_first ? "changed before the disarm" : "disarmed first");
        asio::io_context io;
        auto signal = make_cancel_signal();
        std::vector<bool> seen;
        signal.receiver.async_wait_changed(asio::bind_executor(io, [&](bool value) { seen.push_back(value); }));
        if (changed_first) signal.sender.send(true);
        // Disarming after an earlier change keeps that change queued, but the send that follows is
        // no longer delivered.
        signal.receiver.disarm();
        signal.sender.send(true);
        // run_for returns early once the context runs out of work, so stopped() proves the
        // disarmed wait holds none.
        io.run_for(2s);
        EXPECT_TRUE(io.stopped()) << "the wait still holds work on the executor";
        EXPECT_EQ(seen, changed_first ? std::vector<bool>{true} : std::vector<bool>{});
    }
}

// A wait armed on one receiver object still completes after that receiver is moved from and
// destroyed, and the moved-to receiver carries the value. Its next wait waits for a fresh change.
TEST(CodexLoginCancel, AReceiverMovedWhileItsWaitIsArmedStillReceives) {
    asio::io_context io;
    auto signal = make_cancel_signal();
    auto first = std::make_unique<CancelSignalReceiver>(std::move(signal.receiver));
    bool seen = false;
    first->async_wait_changed(asio::bind_executor(io, [&](bool value) { seen = value; }));
    // Moved while its wait is armed; the wait must follow the state, not the destroyed object.
    CancelSignalReceiver moved(std::move(*first));
    first.reset();  // the object the wait was armed on is gone
    signal.sender.send(true);
    io.run();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(moved.value());
    // Its next wait sees no new change until there is one.
    bool again = false;
    // The earlier true is consumed, so this wait stays pending until the send below.
    moved.async_wait_changed(asio::bind_executor(io, [&](bool value) { again = value; }));
    io.restart();
    io.run_for(5ms);
    EXPECT_FALSE(again);
    signal.sender.send(true);
    io.restart();
    io.run();
    EXPECT_TRUE(again);
}

}  // namespace
}  // namespace velmo::codex

namespace velmo::codex {
namespace {

// async_lock also works as an awaitable, and the guard is released when the coroutine holding it
// ends.
TEST(CodexRuntimeState, TasksAwaitTheStateLock) {
    CodexRuntimeState state;
    asio::thread_pool pool(2);
    std::promise<bool> seen;
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            // The guard lives until the coroutine returns, which is after the promise is set.
            CodexRuntimeStateGuard guard = co_await state.async_lock(asio::use_awaitable);
            seen.set_value(guard->cleanup_unconfirmed);
        },
        asio::detached);
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(future.get());
    // The value is set while the task still holds the guard: wait for the task
    // to end before looking at the lock.
    pool.join();
    EXPECT_TRUE(state.try_lock().has_value()) << "the guard went with the task";
}

}  // namespace
}  // namespace velmo::codex

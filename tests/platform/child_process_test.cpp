// The collection of a child that ended while its owner still holds it: at
// once when it was the last of its process group; not while others of the
// group run, as its id keeps the owner's group kill from reaching a recycled
// group.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/child_process.h"

namespace velmo::platform {
namespace {

using namespace std::chrono_literals;

// True while the process exists, a zombie included.
bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (exists(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// What the collector sees once the child is no longer running (or running
// after the limit).
ChildExit once_ended(const ChildExitCollector& collector) {
    ChildExit seen = ChildExit::running;
    for (int i = 0; i < 500 && seen == ChildExit::running; ++i) {
        seen = collector.collect_if_ended();
        if (seen == ChildExit::running) std::this_thread::sleep_for(10ms);
    }
    return seen;
}

ChildCommand shell(std::string script, ChildStream output = ChildStream::null) {
    ChildCommand command;
    command.program = "/bin/sh";
    command.arguments = {"-c", std::move(script)};
    command.environment = {"PATH=/usr/bin:/bin"};
    command.standard_output = output;
    return command;
}

// The started child in a holder the test can empty; empty when it did not start.
std::optional<ChildProcess> started(const ChildCommand& command) {
    auto child = ChildProcess::start(command);
    if (!child) return std::nullopt;
    return std::move(*child);
}

TEST(ChildExitCollector, AChildThatEndedAloneIsCollectedAtOnceAndKeepsItsCode) {
    auto child = started(shell("exit 3"));
    ASSERT_TRUE(child.has_value());
    const pid_t pid = child->pid();
    const ChildExitCollector collector = child->exit_collector();
    ASSERT_EQ(once_ended(collector), ChildExit::collected);
    EXPECT_FALSE(exists(pid)) << "no zombie left while the owner still holds the child";
    EXPECT_EQ(child->exit_code_if_exited(), std::optional<int>(3));
    // A watch opened now is readable at once, whatever the freed id became.
    UniqueFd watch = child->open_exit_watch();
    ASSERT_TRUE(watch.valid());
    pollfd ready{watch.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 1);
    child->kill_group();  // the group was empty when it was collected: nothing to end
    child.reset();
    EXPECT_EQ(collector.collect_if_ended(), ChildExit::collected) << "safe after the owner is gone";
}

TEST(ChildExitCollector, AChildThatLeftOthersOfItsGroupRunningStaysForTheOwnersGroupKill) {
    for (const bool owner_ends_them : {true, false}) {
        SCOPED_TRACE(owner_ends_them ? "the owner lets go" : "the left-over ends first");
        // The shell has no job control, so the sleep stays in the child's group.
        auto child = started(shell("sleep 30 & echo $!", ChildStream::pipe));
        ASSERT_TRUE(child.has_value());
        const pid_t pid = child->pid();
        UniqueFd output = child->take_stdout();
        std::string text;
        for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
            pollfd readable{output.get(), POLLIN, 100};
            if (::poll(&readable, 1, 100) <= 0) continue;
            char buffer[64];
            const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        const pid_t left_over = static_cast<pid_t>(std::stol(text));
        const ChildExitCollector collector = child->exit_collector();
        ASSERT_EQ(once_ended(collector), ChildExit::group_left_over);
        EXPECT_TRUE(exists(pid)) << "kept uncollected, so its group's id stays reserved";
        EXPECT_EQ(child->exit_code_if_exited(), std::optional<int>(0));
        if (owner_ends_them) {
            child.reset();
            EXPECT_TRUE(gone_within(left_over, 10s)) << "the owner's group kill reached it";
            EXPECT_FALSE(exists(pid));
        } else {
            ASSERT_EQ(::kill(left_over, SIGKILL), 0);
            ASSERT_TRUE(gone_within(left_over, 10s));
            // With the group empty the child is collected after all.
            EXPECT_EQ(once_ended(collector), ChildExit::collected);
            EXPECT_FALSE(exists(pid));
            EXPECT_EQ(child->exit_code_if_exited(), std::optional<int>(0));
            child.reset();
        }
    }
}

}  // namespace
}  // namespace velmo::platform

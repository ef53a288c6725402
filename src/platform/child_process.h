#pragma once
// A child process that cannot outlive its owner.
//
// The child is started in a process group of its own (so a terminal's signals
// do not reach it and everything it starts can be ended with it), with an
// environment of exactly the pairs given, its standard streams each on the
// null device or on a pipe, every other descriptor closed, and the default
// signal dispositions (the parent ignores SIGPIPE; the child must not inherit
// that). The parent holds a pidfd for it, so a signal can never reach a
// recycled process id.
//
// Starting a child with a piped standard input makes this process ignore
// SIGPIPE (once), so writing to a child that has ended is an error value.
//
// Dropping the owner kills the whole group with SIGKILL and collects the
// child, so no process of the group and no zombie is left behind. The group
// is only ever signalled while the child is uncollected: its id stays
// reserved by it (at worst as a zombie), so the group kill cannot reach a
// recycled id. Observing the exit never collects it (waitid WNOWAIT).
//
// A child that ended while its owner still holds it (a session's sidecar
// whose input was closed, say) need not stay a zombie until the owner goes:
// an exit collector, which may run on any thread, collects it as soon as it
// has exited and nothing else is left in its group. The owner then sees the
// exit code it kept, and the group, now empty, is never signalled again. A
// child that left processes behind in its group stays uncollected, so the
// owner can still end them with it.
#include "common/unique_fd.h"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmo::platform {

enum class ChildStream { null, pipe };

struct ChildCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;    // after argv[0], which is the program path
    std::vector<std::string> environment;  // "NAME=value" pairs, exactly these
    ChildStream standard_input = ChildStream::null;
    ChildStream standard_output = ChildStream::null;
    ChildStream standard_error = ChildStream::null;
};

namespace detail {
struct ChildState;
}

// What an exit collector sees of the child when it looks.
enum class ChildExit {
    running,          // not exited yet
    collected,        // collected now or before, by the collector or the owner
    group_left_over,  // exited, but others of its group still run: not collected
};

// A handle on a child that only collects it; it keeps neither the child nor
// its owner alive, and is safe to use after the owner is gone.
class ChildExitCollector {
public:
    ChildExitCollector() = default;
    explicit ChildExitCollector(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
    // Never waits. Collects the child when it has exited and is the last of
    // its group.
    ChildExit collect_if_ended() const noexcept;

private:
    std::shared_ptr<detail::ChildState> state_;
};

// Children are seen to end through waitid on their pidfds, which needs the
// kernel to keep an ended child for its parent until it is collected. An
// "ignore SIGCHLD" inherited from whatever started this process (some
// launchers and shells leave it so) makes the kernel collect every child
// itself as it ends, and no exit would ever be seen. Called at start, before
// any child exists: SIGCHLD takes its default action again. (A SIGCHLD left
// blocked changes nothing for these waits, and children start with no
// signal blocked.)
void restore_default_child_signal() noexcept;

class ChildProcess {
public:
    // Starts the command. The error is the errno of the failed step (the
    // program missing or not executable reports as ENOENT/EACCES here).
    static std::expected<ChildProcess, int> start(const ChildCommand& command);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }
    // A new pidfd of the child, readable once it has exited, for an
    // asynchronous exit wait (a file of its own, so the waiter may make it
    // non-blocking without touching the owner's; a copy of the owner's once
    // the child is collected, when it is readable for good).
    UniqueFd open_exit_watch() const noexcept;
    // The collector of this child, for a watch of its exit.
    ChildExitCollector exit_collector() const noexcept { return ChildExitCollector(state_); }

    // The parent's ends of the pipes, taken once (empty when not piped or
    // already taken). Both are non-blocking and close-on-exec.
    UniqueFd take_stdin() noexcept { return std::move(stdin_); }
    UniqueFd take_stdout() noexcept { return std::move(stdout_); }

    // The exit code when the child has exited, without collecting it and
    // without waiting (the kept code once a collector collected it): 0-255
    // for a normal exit, 128 + N for signal N. Empty while it runs or when the
    // query fails.
    std::optional<int> exit_code_if_exited() const noexcept;

    // Kills the whole process group now (the child and whatever it started).
    // Errors are ignored: the group may be gone already. Nothing is sent once
    // a collector collected the child, as its group was empty then.
    void kill_group() noexcept;

private:
    ChildProcess(pid_t pid, std::shared_ptr<detail::ChildState> state, UniqueFd in, UniqueFd out) noexcept
        : pid_(pid), state_(std::move(state)), stdin_(std::move(in)), stdout_(std::move(out)) {}
    void end() noexcept;

    pid_t pid_ = -1;
    std::shared_ptr<detail::ChildState> state_;  // shared with exit collectors
    UniqueFd stdin_;
    UniqueFd stdout_;
};

}  // namespace velmo::platform
